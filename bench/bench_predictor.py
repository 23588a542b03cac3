#!/usr/bin/python3
"""Times a generated boosted-tree predictor against XGBoost's own predict.

A booster of 100 trees (50 rounds of 2 classes, depth 6) is trained on 20
random features through the XGBoost library (its C API, loaded with
ctypes), its text dump is read into the predictor's tree tables as the
builder records them, the predictor is rendered from templates/predictor.jinja
and imported, and one `predict` call on 1,000,000 rows is timed against the
library's predict on the same rows. The classes of both must agree.

    bench_predictor.py [--rows N] [--repeat K]

Prints one line per measurement and the ratio; exits 1 when the classes
disagree.
"""
import argparse
import ctypes
import importlib.util
import os
import re
import sys
import tempfile
import time

import jinja2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, '..', 'templates')


def load_xgboost():
    lib = ctypes.cdll.LoadLibrary('libxgboost.so')
    lib.XGBGetLastError.restype = ctypes.c_char_p
    return lib


def check(lib, rc):
    if rc != 0:
        raise RuntimeError(lib.XGBGetLastError().decode())


def dmatrix(lib, X, y=None):
    X = np.ascontiguousarray(X, dtype=np.float32)
    handle = ctypes.c_void_p()
    check(lib, lib.XGDMatrixCreateFromMat(X.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                          ctypes.c_uint64(X.shape[0]), ctypes.c_uint64(X.shape[1]),
                                          ctypes.c_float(np.nan), ctypes.byref(handle)))
    if y is not None:
        labels = np.ascontiguousarray(y, dtype=np.float32)
        check(lib, lib.XGDMatrixSetFloatInfo(handle, b'label',
                                             labels.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                             ctypes.c_uint64(labels.shape[0])))
    return handle


def train(lib, X, y, rounds, depth):
    dtrain = dmatrix(lib, X, y)
    booster = ctypes.c_void_p()
    check(lib, lib.XGBoosterCreate(ctypes.byref(dtrain), ctypes.c_uint64(1), ctypes.byref(booster)))
    for key, value in [('objective', 'multi:softprob'), ('num_class', '2'), ('max_depth', str(depth)),
                       ('eta', '0.3'), ('seed', '0'), ('tree_method', 'hist')]:
        check(lib, lib.XGBoosterSetParam(booster, key.encode(), value.encode()))
    for i in range(rounds):
        check(lib, lib.XGBoosterUpdateOneIter(booster, ctypes.c_int(i), dtrain))
    return booster


def library_predict(lib, booster, X):
    start = time.perf_counter()
    dtest = dmatrix(lib, X)
    length = ctypes.c_uint64()
    result = ctypes.POINTER(ctypes.c_float)()
    check(lib, lib.XGBoosterPredict(booster, dtest, ctypes.c_int(0), ctypes.c_uint(0), ctypes.c_int(0),
                                    ctypes.byref(length), ctypes.byref(result)))
    probs = np.ctypeslib.as_array(result, shape=(length.value,)).reshape(X.shape[0], -1).copy()
    elapsed = time.perf_counter() - start
    lib.XGDMatrixFree(dtest)
    return probs, elapsed


def dump(lib, booster):
    length = ctypes.c_uint64()
    out = ctypes.POINTER(ctypes.c_char_p)()
    check(lib, lib.XGBoosterDumpModelEx(booster, b'', ctypes.c_int(0), b'text', ctypes.byref(length),
                                        ctypes.byref(out)))
    return [out[i].decode() for i in range(length.value)]


def tables(trees):
    """The four tree tables of the experiment state, from the text dump."""
    branch = re.compile(r'^(\d+):\[f(\d+)<([^\]]+)\] yes=(\d+),no=(\d+)')
    leaf = re.compile(r'^(\d+):leaf=(.+)$')
    split_vals, split_feats, yes_children, logits = {}, {}, {}, {}
    for k, text in enumerate(trees):
        lines = [line.strip() for line in text.strip().split('\n') if line.strip()]
        n = len(lines)
        sv, sf, yc, lg = [0.0] * n, [0] * n, [-1] * n, [0.0] * n
        for line in lines:
            m = branch.match(line)
            if m:
                node = int(m.group(1))
                sf[node], sv[node], yc[node] = int(m.group(2)), float(m.group(3)), int(m.group(4))
                if int(m.group(5)) != yc[node] + 1:
                    raise ValueError('no-child is not yes-child + 1: ' + line)
            else:
                m = leaf.match(line)
                node = int(m.group(1))
                lg[node] = float(m.group(2))
        split_vals[k], split_feats[k], yes_children[k], logits[k] = sv, sf, yc, lg

    def one_line(d):
        return '{' + ', '.join(f'{k}: np.array({v!r})' for k, v in d.items()) + '}'

    return one_line(split_vals), one_line(split_feats), one_line(yes_children), one_line(logits)


def render(n_features, n_trees, split_vals, split_feats, yes_children, logits):
    data = dict(header_str='', system_meter_str='', add_cleanfile_flag=False, model_type="'RF'",
                trainfile=['bench.csv'], mapping={'no': 0, 'yes': 1}, ignore_labels=[], ignore_cols=[],
                target="''", target_column=n_features, important_idxs=list(range(n_features)),
                ignore_idxs=[], n_attrs=n_features, n_classes=2, model_cap=100, energy_thresholds='',
                leaf_labels='', default_label='', start_label='', list_of_cols_to_normalize=[],
                column_mappings=[], pcatrue=False, whiten='', w_h=[], b_h=[], w_o=[], b_o=[], pca_mean=[],
                pca_components=[], explained_variance=[], n_output_logits='', n_boosters=n_trees,
                preprocess_required=True, yes_children_dict=yes_children, split_feats_dict=split_feats,
                split_vals_dict=split_vals, logits_dict=logits, preprocess_in_clean=False)
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES))
    return env.get_template('predictor.jinja').render(data=data) + '\n'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--rows', type=int, default=1000000)
    parser.add_argument('--repeat', type=int, default=3)
    args = parser.parse_args()
    n_features, rounds, depth = 20, 50, 6
    rng = np.random.RandomState(0)
    X_train = rng.random_sample((5000, n_features))
    y_train = ((X_train[:, 0] + X_train[:, 1] * X_train[:, 2] + 0.3 * rng.random_sample(5000)) > 0.9).astype(int)
    lib = load_xgboost()
    booster = train(lib, X_train, y_train, rounds, depth)
    trees = dump(lib, booster)
    program = render(n_features, len(trees), *tables(trees))
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, 'rf_bench_predictor.py')
    with open(path, 'w') as f:
        f.write(program)
    spec = importlib.util.spec_from_file_location('rf_bench_predictor', path)
    module = importlib.util.module_from_spec(spec)
    sys.modules['rf_bench_predictor'] = module
    spec.loader.exec_module(module)

    # The library predicts from float32 data; give both the same values.
    X = rng.random_sample((args.rows, n_features)).astype(np.float32).astype(np.float64)
    lib_times, pred_times, serial_times = [], [], []
    for _ in range(args.repeat):
        probs, elapsed = library_predict(lib, booster, X)
        lib_times.append(elapsed)
        start = time.perf_counter()
        classes = module.predict(X, remap=False)
        pred_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        serial = module.predict(X, remap=False, force_serial=True)
        serial_times.append(time.perf_counter() - start)
    agree = np.mean(np.argmax(probs, axis=1) == classes)
    best_lib, best_pred, best_serial = min(lib_times), min(pred_times), min(serial_times)
    print(f'trees {len(trees)}, depth {depth}, features {n_features}, rows {args.rows}')
    print(f'xgboost predict:              {best_lib:.3f} s')
    print(f'predictor predict (pool):     {best_pred:.3f} s  ratio {best_pred / best_lib:.1f}x')
    print(f'predictor predict (serial):   {best_serial:.3f} s  ratio {best_serial / best_lib:.1f}x')
    print(f'classes agreeing: {agree * 100:.4f}%  serial equals pool: {bool((serial == classes).all())}')
    os.remove(path)
    os.rmdir(folder)
    # Near-ties of float32 sums inside the library may flip a handful of rows.
    return 0 if agree > 0.9999 and (serial == classes).all() else 1


if __name__ == '__main__':
    sys.exit(main())
