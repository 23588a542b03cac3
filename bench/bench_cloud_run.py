#!/usr/bin/python3
"""Times a cloud run against a local run of the same table, in one run.

A generated table (100,000 rows, 20 numeric columns and a class; about
15 MB) is compiled with "-f RF" by `orvellan` (the reference) and by
`orvellan-cloud` against the loopback stand-in of the cloud service
(`cloud_standin`) and a real job server (`orvellan-rpcserver`) whose users
directory is the stand-in's file store. The authority and the job server's
certificate are made here with the openssl program.

    bench_cloud_run.py [--bin build/bin] [--rows N]

Prints both times, their difference (target: at most one heartbeat, 5 s,
plus 1 s), the bytes uploaded and the uploads of the cleaned table; exits 1
when a run fails or the two predictors differ.
"""
import argparse
import base64
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER, TOKEN, EMAIL = 'alice', 'bench-token-51c2', 'alice@example.org'


def write_table(path, new_rows_path, rows, columns=20, new_rows=2000):
    """The labelled table, and its first rows without the class to predict."""
    rng = random.Random(0)
    header = ','.join('c%d' % i for i in range(columns))
    with open(path, 'w') as f, open(new_rows_path, 'w') as g:
        f.write(header + ',label\n')
        g.write(header + '\n')
        for i in range(rows):
            values = ','.join('%.5f' % rng.random() for _ in range(columns))
            cells = values.split(',')
            label = 'yes' if float(cells[0]) + float(cells[1]) * float(cells[2]) > 0.8 else 'no'
            f.write(values + ',' + label + '\n')
            if i < new_rows:
                g.write(values + '\n')


def openssl(*args, cwd):
    subprocess.run(['openssl'] + list(args), cwd=cwd, check=True, capture_output=True)


def make_server_folder(root):
    """pem/ (key, chain, users.csv), users/, logs/ and the authority ca.pem."""
    pem = os.path.join(root, 'pem')
    for d in (pem, os.path.join(root, 'users'), os.path.join(root, 'logs')):
        os.makedirs(d)
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
            '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=bench authority',
            cwd=root)
    openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
            '-keyout', 'pem/privkey.pem', '-out', 'server.csr', '-subj', '/CN=localhost', cwd=root)
    with open(os.path.join(root, 'ext.cnf'), 'w') as f:
        f.write('subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
    openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
            '-CAcreateserial', '-out', 'server.pem', '-days', '1', '-extfile', 'ext.cnf', cwd=root)
    with open(os.path.join(pem, 'fullchain.pem'), 'w') as f:
        for name in ('server.pem', 'ca.pem'):
            f.write(open(os.path.join(root, name)).read())
    with open(os.path.join(pem, 'users.csv'), 'w') as f:
        f.write('userid,token_sha256\n%s,%s\n' % (USER, hashlib.sha256(TOKEN.encode()).hexdigest()))
    return pem


def start_job_server(binary, root, pem):
    server = subprocess.Popen(
        [os.path.join(binary, 'orvellan-rpcserver'), '-local', '-port', '0', '-pemdir', pem,
         '-usersdir', os.path.join(root, 'users'), '-logdir', os.path.join(root, 'logs')],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        env=dict(os.environ, PATH='/usr/bin:/bin:' + os.environ.get('PATH', '')))
    mark = 'RPC server running on: '
    for line in server.stdout:
        if line.startswith(mark):
            return server, int(line.strip().rsplit(':', 1)[1])
    raise RuntimeError('the job server did not start')


def timed_run(program, cwd, args, env):
    start = time.perf_counter()
    done = subprocess.run([program] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        report = json.load(open(os.path.join(cwd, 'r.json')))
        sys.stderr.write(''.join(m['blurb'] + '\n' for m in report['messages']))
        raise SystemExit('%s ended with %d' % (os.path.basename(program), done.returncode))
    return elapsed


def predictions(cwd, table):
    return subprocess.run(['/usr/bin/python3', 'a.py', table], cwd=cwd, check=True,
                          capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--bin', default=os.path.join(HERE, '..', 'build', 'bin'))
    parser.add_argument('--rows', type=int, default=100000)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.bin)
    with tempfile.TemporaryDirectory(prefix='bench-cloud-') as root:
        table = os.path.join(root, 't.csv')
        new_rows = os.path.join(root, 'new.csv')
        write_table(table, new_rows, opts.rows)
        pem = make_server_folder(root)
        server, rpcport = start_job_server(binary, root, pem)
        md5 = hashlib.md5(b'bench').hexdigest()
        standin = subprocess.Popen(
            [os.path.join(binary, 'cloud_standin'), '--account', EMAIL, md5, USER, TOKEN,
             '--store-root', os.path.join(root, 'users'), '--rpcport', str(rpcport), '--summary'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port, standin_ca = standin.stdout.readline().split()
        trust = os.path.join(root, 'trust.pem')
        with open(trust, 'w') as f:
            f.write(open(standin_ca).read() + open(os.path.join(root, 'ca.pem')).read())
        try:
            runs = {}
            for name in ('local', 'cloud'):
                cwd = os.path.join(root, name)
                tmp = os.path.join(cwd, 'tmp')
                os.makedirs(tmp)
                os.symlink(table, os.path.join(cwd, 't.csv'))
                env = {'PATH': '/usr/bin:/bin', 'HOME': cwd, 'TMPDIR': tmp,
                       'SSL_CERT_FILE': trust}
                args = ['t.csv', '-f', 'RF', '-q', '-y', '-server', 'localhost', '-port', port,
                        '-json', 'r.json']
                program = os.path.join(binary, 'orvellan' if name == 'local' else 'orvellan-cloud')
                if name == 'cloud':
                    key = json.dumps({'userid': USER, 'token': TOKEN, 'server': 'localhost',
                                      'port': int(port)})
                    path = os.path.join(cwd, '.quandrivel.key')
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
                    os.write(fd, base64.b64encode(key.encode()))
                    os.close(fd)
                runs[name] = timed_run(program, cwd, args, env)
                runs[name + '_predictions'] = predictions(cwd, new_rows)
        finally:
            standin.stdin.close()
            summary = standin.stdout.read().splitlines()
            standin.wait()
            server.terminate()
            server.wait()
        uploads = [line.split() for line in summary if line.split()[1].endswith('/upload')]
        uploaded = sum(int(u[2]) for u in uploads)
        load = os.getloadavg()
        print('table: %d rows, %.1f MB' % (opts.rows, os.path.getsize(table) / 1e6))
        print('local run:  %.2f s' % runs['local'])
        print('cloud run:  %.2f s' % runs['cloud'])
        print('cloud - local: %.2f s (target <= 6.00 s: %s)' %
              (runs['cloud'] - runs['local'], 'met' if runs['cloud'] - runs['local'] <= 6 else
               'missed'))
        print('uploads: %d, %.1f MB in request bodies' % (len(uploads), uploaded / 1e6))
        print('load average: %.2f %.2f %.2f' % load)
        if runs['local_predictions'] != runs['cloud_predictions']:
            print('the two predictors differ')
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
