"""control.unique against the same steps written in plain Python.

The plain-Python form of the module's class is tests/reference/unique.py; a
test (tests/test_unique_robust.py) keeps the two identical on a seeded corpus.
The benchmark times both on groups of calls, in one run, and prints the ratio
per group, overall for the first two, and for the corpus:
  runs       operate1 on numeral runs (short ones and long ones with 万 and 亿)
  sentences  num_convert3 on short everyday sentences and long paragraphs,
             with and without decimal digits; the instance is made outside the
             timed loop and its converted_strings and NumList are reset before
             each call, in both variants.
  corpus     everyday and adversarial texts, a third of them holding a
             numeral of neither table (拾, 陆, 〇, a digit inside a run) so
             that the call raises KeyError; each text as a script handles it:
             Number_Convert(t).num_convert3(), the constructor included, the
             KeyError caught. The two kinds are also timed apart.

    PYTHONPATH=build/python:build/standins /usr/bin/python3 bench/bench_unique.py
"""
import sys
import time

from benchlib import tests_on_path

tests_on_path()
from reference.unique import Number_Convert  # noqa: E402

RUNS_SHORT = ['十', '二十五', '一百一十', '一千零一十', '三百五', '十万', '三万零五',
              '一千二百三十四万五千六百七十八', '一亿零五', '一亿二千万', '一万亿',
              '一万二千亿三千万零五']
RUNS_LONG = ['九千九百九十九万九千九百九十九亿九千九百九十九万九千九百九十九',
             '三千二百亿零五百万四千三百二十一' * 3,
             '一二三四五六七八九十百千' * 8 + '万' + '九八七六五四三二一' * 8]
SENTENCES_SHORT = ['我有三个苹果', '三百五十元', '他今年二十五岁，身高180厘米', '两个人和十五只羊',
                   '十一月十一日', '2021年十月份', '十二点零五分', '共有一万二千人', '今天天气很好']
PARAGRAPH = ('二零二一年十月，学校组织了一次秋游，共有三百二十五名同学报名。大家早上七点半出发，'
             '坐了两个小时的车，到达了距离城市一百二十公里的山区。老师把同学们分成十五个小组，'
             '每组二十一人左右，一共准备了四千五百瓶水和一万二千个面包。')
PARAGRAPH_DIGITS = ('2021年10月，学校组织了一次秋游，共有三百二十五名同学报名，其中女生168人。'
                    '大家早上7点半出发，坐了两个小时的车，到达了距离城市120公里的山区，'
                    '海拔一千三百米。一共准备了4500瓶水和一万二千个面包，花费36800元。')
SENTENCES_LONG = [PARAGRAPH * 4, PARAGRAPH_DIGITS * 4]
EVERYDAY = SENTENCES_SHORT + [
    '第三章第十二节', '下午三点半在二楼开会', '一共两千零五十元', '买了三斤苹果和两斤梨', '他跑了一百米',
    '2023年5月1日', '电话号码是13812345678', '今年的预算是一亿二千万元', '五月三十一日', '好的',
    PARAGRAPH, PARAGRAPH_DIGITS]
ADVERSARIAL = [
    '5三个', '１２个三', '三十亿亿万元', '十' * 40, '两' * 30 + '个', '\ud800三个\udfff٣٤', '😀十\u0301个𝟗𝟘',
    '①号②号', RUNS_LONG[0] + '个', RUNS_LONG[1] + '年', '9' * 30 + '三个' + '0' * 25, '٣٤五个', '万亿', '零零零',
    'abc' * 20, '三' * 25 + '个', '九千九百九十九万九千九百九十九亿' * 2 + '元', '12三个']
# Each raises KeyError: the 5 in 三5个 and numerals of neither table.
KEY_ERRORS = [
    '收到人民币陆佰元', '拾元', '第陆名是二十五号', '他捐了壹拾伍元', '二〇二一年', '我有三5个', '合计拾万元整',
    '陆续来了三个人', '共有一万二千人，其中拾人请假', '廿四节气', '三十三①', '2021年陆月', '九十九²',
    '他今年二十五岁，住在陆号楼', '一共是一百二十元，另付拾元', '壹', '〇', '拾' * 20, '三百陆十',
    '下午三点半开会，地点在陆楼', '零下五度到零上拾度']
CORPUS = EVERYDAY + ADVERSARIAL + KEY_ERRORS  # a third raise KeyError


def time_runs(cls, runs, rounds):
    inst = cls('')
    op = inst.operate1
    t0 = time.perf_counter()
    for _ in range(rounds):
        for r in runs:
            op(r)
    return (time.perf_counter() - t0) / (rounds * len(runs))


def time_sentences(cls, texts, rounds):
    insts = [cls(t) for t in texts]
    t0 = time.perf_counter()
    for _ in range(rounds):
        for inst in insts:
            inst.converted_strings = ''
            inst.NumList = []
            inst.num_convert3()
    return (time.perf_counter() - t0) / (rounds * len(insts))


def time_texts(cls, texts, rounds):
    t0 = time.perf_counter()
    for _ in range(rounds):
        for t in texts:
            try:
                cls(t).num_convert3()
            except KeyError:
                pass
    return (time.perf_counter() - t0) / (rounds * len(texts))


def main():
    from control import unique

    groups = [
        ('runs, short', time_runs, RUNS_SHORT, 20000),
        ('runs, long', time_runs, RUNS_LONG, 2000),
        ('sentences, short', time_sentences, SENTENCES_SHORT, 20000),
        ('sentences, long', time_sentences, SENTENCES_LONG, 500),
        None,  # the overall ratio covers the groups above
        ('corpus, no error', time_texts, EVERYDAY + ADVERSARIAL, 2000),
        ('corpus, KeyError', time_texts, KEY_ERRORS, 4000),
        ('corpus', time_texts, CORPUS, 2000),
    ]
    variants = [('package', unique.Number_Convert), ('python', Number_Convert)]
    total = {'package': 0.0, 'python': 0.0}
    print('%-18s %12s %12s %8s' % ('group', 'package', 'python', 'ratio'))
    for group in groups:
        if group is None:
            print('%-18s %12s %12s %7.1fx' % ('overall (per call)', '', '', total['python'] / total['package']))
            continue
        name, fn, data, rounds = group
        best = {}
        for r in range(3):
            # Alternate which variant goes first, so neither always runs warm.
            for vname, cls in variants[::1 if r % 2 == 0 else -1]:
                t = fn(cls, data, rounds)
                best[vname] = min(best.get(vname, t), t)
        for v in total:
            total[v] += best[v] * len(data)
        print('%-18s %10.2f us %10.2f us %7.1fx' % (name, best['package'] * 1e6, best['python'] * 1e6,
                                                   best['python'] / best['package']))


if __name__ == '__main__':
    sys.exit(main())
