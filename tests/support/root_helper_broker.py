#!/usr/bin/python3
'''Root runs of the real Screen Sharing helper for a test whose agent runs as
another user: pkexec's stand-in is not setuid, so the test's stand-in helper
hands each root run to this broker, which root starts. It listens on a Unix
socket (argument 1), takes requests only from the one uid it is given
(argument 3, checked with SO_PEERCRED) and runs nothing but the helper in the
folder it is given (argument 2), in the helper's test mode: the system root
the request names, the caller as the desktop's user, no X display.

One JSON request per connection, one JSON answer:
  {"plant": ROOT}: makes ROOT/Library (root's, 0755) and ROOT/Library/Preferences
    (root's, 0700, as an older version left it) with Screen Sharing's
    preferences (password access on) inside; answers {"status": 0}.
  {"unplant": ROOT}: removes ROOT/Library and ROOT/run, root's, for the case's
    own clean-up; answers {"status": 0}.
  {"run": [WORDS], "stdin": TEXT, "root": ROOT}: runs the helper with WORDS;
    answers {"status": N, "stdout": TEXT, "stderr": TEXT}.
'''

import json
import os
import shutil
import socket
import struct
import subprocess
import sys

PREFERENCES = b'''<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ScreenSharingReqPermEnabled</key><false/>\
<key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>
'''
WORDS = {'status', 'managed', 'start', 'stop', 'getpwd', 'setpwd'}


def plant(root):
    library = os.path.join(root, 'Library')
    preferences = os.path.join(library, 'Preferences')
    os.makedirs(preferences, exist_ok=True)
    os.chown(library, 0, 0)
    os.chmod(library, 0o755)
    os.chown(preferences, 0, 0)
    with open(os.path.join(preferences, 'com.apple.RemoteManagement.plist'), 'wb') as f:
        f.write(PREFERENCES)
    os.chmod(preferences, 0o700)
    return {'status': 0}


def unplant(root):
    for folder in ('Library', 'run'):
        shutil.rmtree(os.path.join(root, folder), ignore_errors=True)
    return {'status': 0}


def run(helpers, uid, request):
    words = [str(w) for w in request['run']]
    if not words or words[0] not in WORDS or len(words) > 1:
        return {'status': 2, 'stdout': '', 'stderr': 'broker: refused %r\n' % words}
    env = {'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'CORVANE_SYSTEM_ROOT': str(request['root']),
           'CORVANE_DESKTOP_UID': str(uid), 'CORVANE_HELPERS_DIR': helpers}
    done = subprocess.run(['/usr/bin/perl', os.path.join(helpers, 'mac_screen_sharing_control.pl')] + words,
                          input=str(request.get('stdin', '')).encode(), capture_output=True, env=env, timeout=60,
                          check=False)
    return {'status': done.returncode, 'stdout': done.stdout.decode(errors='replace'),
            'stderr': done.stderr.decode(errors='replace')}


def main():
    path, helpers, uid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o666)
    server.listen(4)
    print('listening', flush=True)
    while True:
        conn, _ = server.accept()
        with conn:
            _, peer_uid, _ = struct.unpack('3i', conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
            if peer_uid != uid:
                continue
            data = b''
            while not data.endswith(b'\n'):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            request = json.loads(data)
            if 'plant' in request:
                answer = plant(str(request['plant']))
            elif 'unplant' in request:
                answer = unplant(str(request['unplant']))
            else:
                answer = run(helpers, uid, request)
            conn.sendall(json.dumps(answer).encode() + b'\n')


main()
