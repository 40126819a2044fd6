"""The package's members written in plain Python: the independent forms that
tests compare the package against and benchmarks time beside it.

Tests import `reference.<module>` (pytest puts tests/ on the path); a
benchmark puts tests/ on sys.path itself. One module here per module of the
package, each holding only what some test or benchmark uses.
"""
