"""Times scikit-learn's exact PCA over a range of component counts.

Usage: pca_reference.py TABLE.csv KMIN KMAX
Reads the table (class id last), fits PCA(n_components=k, svd_solver='full')
on the attribute columns for k = KMIN .. KMAX - 1 and prints the seconds the
fits took.
"""
import sys
import time

import numpy as np
from sklearn.decomposition import PCA


def main():
    table = np.loadtxt(sys.argv[1], delimiter=",")
    kmin, kmax = int(sys.argv[2]), int(sys.argv[3])
    attributes = table[:, :-1]
    since = time.perf_counter()
    for k in range(kmin, kmax):
        PCA(n_components=k, svd_solver="full").fit_transform(attributes)
    print(time.perf_counter() - since)


if __name__ == "__main__":
    main()
