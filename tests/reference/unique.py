"""unique.Number_Convert in plain Python."""
import re


class Number_Convert:
    def __init__(self, test_strings):
        self.test_strings = test_strings
        self.converted_strings = ''
        self.number_map = {'零': 0, '一': 1, '二': 2, '两': 2, '三': 3, '四': 4,
                           '五': 5, '六': 6, '七': 7, '八': 8, '九': 9}
        self.unit_map = {'十': 10, '百': 100, '千': 1000, '万': 10000, '亿': 100000000}
        self.NumList = []

    def operate(self, num_str):
        Num = 0
        unit = 1  # no unit met yet: a digit counts once
        for index, i in enumerate(num_str[::-1]):
            if i in self.number_map:
                Num += self.number_map[i] * unit
            elif index != len(num_str) - 1:
                unit = self.unit_map[i]
            else:
                Num += self.unit_map[i]
        return Num

    def operate1(self, strings):
        if '亿' in strings:
            strings2 = strings.split('亿')
            Num1 = 0
            for index0, i in enumerate(strings2):
                Num = 0
                strings3 = i.split('万')
                if len(strings3) > 1:
                    for index, j in enumerate(strings3):
                        Num += self.operate(j) * (10000 if index == 0 else 1)
                else:
                    Num += self.operate(i)
                Num1 += Num * (self.unit_map['亿'] if index0 == 0 else 1)
            return Num1
        elif '万' in strings:
            strings2 = strings.split('万')
            Num1 = 0
            for index, i in enumerate(strings2):
                Num1 += self.operate(i) * (self.unit_map['万'] if index == 0 else 1)
            return Num1
        else:
            return self.operate(strings)

    def num_convert3(self):
        text = self.test_strings
        index1 = None
        for index0, Str in enumerate(text):
            if index1 is not None and index0 < index1:
                continue
            if (Str.isnumeric() and not Str.isdigit()) or Str == '两':
                count = 0
                for Str2 in text[index0:]:
                    if not (Str2.isnumeric() or Str2 == '两'):
                        break
                    count += 1
                # A run that reaches the end of the text is converted too.
                Num = self.operate1(text[index0:index0 + count])
                self.converted_strings += str(Num)
                self.NumList.append((Num, index0))
                index1 = index0 + count
            else:
                self.converted_strings += Str
        for num in re.compile(r'\d+').finditer(self.test_strings):
            self.NumList.append((int(num.group()), num.span()[0]))
        return [self.converted_strings, sorted(self.NumList, key=lambda x: x[1])]
