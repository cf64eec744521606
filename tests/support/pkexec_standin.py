#!/usr/bin/python3
'''What pkexec(1) does, for a test that mounts it over /usr/bin/pkexec in a
mount namespace of its own: it asks polkit (the system bus of
DBUS_SYSTEM_BUS_ADDRESS) whether its parent process may take the action whose
org.freedesktop.policykit.exec.path is the program, allowing a dialog, as
pkexec.c does; it exits 126 when the dialog was dismissed and 127 when the
parent is not authorized or nobody could ask, with pkexec's words; otherwise
it runs the program in pkexec's environment (PKEXEC_UID among it, DISPLAY and
XAUTHORITY only with exec.allow_gui).

It is not setuid: the program runs as the caller, not as root.
'''

import os
import sys

import dbus

KEPT = ('SHELL', 'LANG', 'LINGUAS', 'LANGUAGE', 'LC_ALL', 'TERM', 'COLORTERM', 'DESKTOP_STARTUP_ID')


def fail(status, message):
    print(message, file=sys.stderr)
    sys.exit(status)


def start_time(pid):
    with open('/proc/%d/stat' % pid, encoding='utf-8') as stat:
        text = stat.read()
    return int(text[text.rindex(')') + 2:].split()[19])


def main():
    if len(sys.argv) < 2 or not os.path.isabs(sys.argv[1]):
        fail(127, 'pkexec: an absolute program path is expected')
    path, args = sys.argv[1], sys.argv[2:]
    # The process to authorize is the one that started us.
    parent = os.getppid()
    if parent == 1:
        fail(127, 'Refusing to render service to dead parents.')
    subject = ('unix-process', {'pid': dbus.UInt32(parent), 'start-time': dbus.UInt64(start_time(parent)),
                                'uid': dbus.Int32(os.getuid())})
    action, allow_gui = 'org.freedesktop.policykit.exec', False
    try:
        authority = dbus.Interface(
            dbus.SystemBus().get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority'),
            'org.freedesktop.PolicyKit1.Authority')
        for description in authority.EnumerateActions(''):
            annotations = description[9]
            if annotations.get('org.freedesktop.policykit.exec.path') == path:
                action = str(description[0])
                allow_gui = annotations.get('org.freedesktop.policykit.exec.allow_gui') == 'true'
                break
        details = {'program': path, 'command_line': ' '.join(sys.argv[1:])}
        # The dialog waits for the person, as long as they take.
        authorized, challenge, result = authority.CheckAuthorization(subject, action, details, dbus.UInt32(1), '',
                                                                     timeout=86400)
    except dbus.exceptions.DBusException as error:
        fail(127, 'Error checking for authorization %s: %s' % (action, error.get_dbus_message()))
    if not authorized:
        if challenge:
            fail(127, 'Error executing command as another user: No authentication agent found.')
        if result.get('polkit.dismissed'):
            fail(126, 'Error executing command as another user: Request dismissed')
        fail(127, 'Error executing command as another user: Not authorized\n\nThis incident has been reported.')

    env = {name: os.environ[name] for name in KEPT if name in os.environ}
    if allow_gui:
        env.update({name: os.environ[name] for name in ('DISPLAY', 'XAUTHORITY') if name in os.environ})
    # The target user's, root's, as pkexec sets them.
    env.update(PATH='/usr/sbin:/usr/bin:/sbin:/bin:/root/bin', LOGNAME='root', USER='root', HOME='/root',
               PKEXEC_UID=str(os.getuid()))
    os.execve(path, [path] + args, env)


main()
