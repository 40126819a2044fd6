"""unique: find the Chinese numerals in a text and turn them into numbers."""
from control import unique

nc = unique.Number_Convert("他今年二十五岁，身高一百八十厘米，存了一万二千元")
text, numbers = nc.num_convert3()
print(text)                 # the text with digits in place of the numerals
print(numbers)              # (number, position) pairs
print(nc.operate1("三千零五"))   # one numeral alone: 3005
