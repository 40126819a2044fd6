"""fileio: write a CSV file into the data directory and query it.

python3 csv_table.py [DATA_ROOT]   (DATA_ROOT default /home/pi/class/)
Importing fileio creates <data root>fileio/ when it is missing.
"""
import os
import sys

from control import fileio

if len(sys.argv) > 1:
    fileio.main_path = os.path.join(sys.argv[1], "")
    os.makedirs(fileio.main_path + fileio.f_path, exist_ok=True)
with open(fileio.main_path + fileio.f_path + "marks.csv", "w", encoding="utf-8") as f:
    f.write("name,maths,music\nAda,90,85\nBo,,92\nCy,78,88\n")

t = fileio.CSV("marks.csv")
t.print_head(2)
print("row 1:", t.get_a_row(1).tolist())          # rows and columns count from 1
print("maths:", t.get_a_column(2).tolist())
t.fillna(0)                                       # the missing mark becomes 0 (the file stays)
print("row 2, column 2:", t.get_directory(2, 2))
