"""References for bench_rpc: Python's XML-RPC client, and Python's own
XML-RPC server over TLS.

  client URL N     -> prints the mean seconds of N isBusy() calls
                      (one kept-alive connection; SSL_CERT_FILE trusts the server)
  server PEMDIR    -> serves isBusy() on https://localhost:PORT/RPC2 with
                      PEMDIR/privkey.pem and PEMDIR/fullchain.pem, prints PORT,
                      serves until it is killed
"""
import ssl
import sys
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler


def client(url, n):
    proxy = xmlrpc.client.ServerProxy(url)
    proxy.isBusy()  # connect first
    start = time.perf_counter()
    for _ in range(n):
        proxy.isBusy()
    print((time.perf_counter() - start) / n, flush=True)


class Handler(SimpleXMLRPCRequestHandler):
    rpc_paths = ("/RPC2",)

    def log_message(self, *args):
        pass


def server(pemdir):
    srv = SimpleXMLRPCServer(("localhost", 0), requestHandler=Handler, logRequests=False)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pemdir + "/fullchain.pem", pemdir + "/privkey.pem")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.register_function(lambda: False, "isBusy")
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if sys.argv[1] == "client":
    client(sys.argv[2], int(sys.argv[3]))
else:
    server(sys.argv[2])
