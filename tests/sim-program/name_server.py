#!/usr/bin/env python3
"""A name server on the loopback for the MQTT tests, which counts queries.

Usage: name_server.py silent|nxdomain ADDRESS QUERY-LOG

"silent" never answers, so a lookup waits for the resolver's time-out;
"nxdomain" answers every query with "no such name".  Each query's id goes
to QUERY-LOG, one line each; "listening" on standard output says that it
is ready.  It runs until it is killed.
"""
import socket
import sys

DNS_PORT = 53
HEADER_SIZE = 12
# Flags of an answer: QR (a response), RD and RA, RCODE 3 (NXDOMAIN).
NXDOMAIN_FLAGS = b"\x81\x83"


def main():
    mode, address, log_path = sys.argv[1:]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, DNS_PORT))
    print("listening", flush=True)
    with open(log_path, "a", buffering=1) as log:
        while True:
            query, client = server.recvfrom(512)
            if len(query) < HEADER_SIZE:
                continue
            log.write(query[:2].hex() + "\n")
            if mode == "nxdomain":
                # The query's id and question, no answers.
                answer = query[:2] + NXDOMAIN_FLAGS + query[4:6] + b"\x00" * 6 + query[HEADER_SIZE:]
                server.sendto(answer, client)


main()
