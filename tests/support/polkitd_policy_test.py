#!/usr/bin/python3
'''The polkit stand-in (polkitd_policy.py) takes and withdraws questions by
their cancellation ids as polkitd does: per bus name, an empty id never
withdrawable, a withdrawal recorded only when it took a waiting question back.
Two callers (two bus names) on a private system bus ask with a dialog the
script leaves open.'''

import os
import subprocess
import tempfile
import time
import unittest

import dbus
import dbus.mainloop.glib
import dbusmock
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ACTION = 'com.corvane.test.action'
POLICY = '''<?xml version="1.0" encoding="UTF-8"?>
<policyconfig>
  <action id="%s">
    <description>test</description>
    <message>test</message>
    <defaults><allow_any>no</allow_any><allow_inactive>no</allow_inactive>
      <allow_active>auth_admin_keep</allow_active></defaults>
  </action>
</policyconfig>
''' % ACTION

NOT_UNIQUE = 'org.freedesktop.PolicyKit1.Error.CancellationIdNotUnique'
FAILED = 'org.freedesktop.PolicyKit1.Error.Failed'
CANCELLED = 'org.freedesktop.PolicyKit1.Error.Cancelled'

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)


def start_time(pid):
    with open('/proc/%d/stat' % pid, encoding='utf-8') as stat:
        text = stat.read()
    return int(text[text.rindex(')') + 2:].split()[19])


def wait_for(condition, seconds=30):
    '''Runs the main loop until condition() holds; False once the time is up.'''
    deadline = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while not condition():
        if time.monotonic() > deadline:
            return False
        context.iteration(False)
        time.sleep(0.005)
    return True


class Caller:
    '''A process's own connection to the bus, with a name of its own.'''

    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        self.name = self.bus.get_unique_name()
        obj = self.bus.get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority')
        self.authority = dbus.Interface(obj, 'org.freedesktop.PolicyKit1.Authority')
        self.outcomes = {}

    def ask(self, cancellation_id):
        '''CheckAuthorization with a dialog, not waiting for its answer; the
        outcome lands in outcomes[n] ("answered" or the error's name).'''
        pid = os.getpid()
        subject = ('unix-process', {'pid': dbus.UInt32(pid), 'start-time': dbus.UInt64(start_time(pid))})
        n = len(self.outcomes)
        self.outcomes[n] = None

        def answered(_result):
            self.outcomes[n] = 'answered'

        def failed(error):
            self.outcomes[n] = (error.get_dbus_name(), error.get_dbus_message())

        self.authority.CheckAuthorization(subject, ACTION, {}, dbus.UInt32(1), cancellation_id,
                                          reply_handler=answered, error_handler=failed, timeout=600)
        return n

    def withdraw(self, cancellation_id):
        '''CancelCheckAuthorization: None when it succeeded, else the error's name and words.'''
        try:
            self.authority.CancelCheckAuthorization(cancellation_id)
            return None
        except dbus.exceptions.DBusException as error:
            return (error.get_dbus_name(), error.get_dbus_message())


class PolkitStandInIds(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_system_bus()
        cls.policy = tempfile.NamedTemporaryFile('w', suffix='.policy', delete=False)
        cls.policy.write(POLICY)
        cls.policy.close()

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.policy.name)
        super().tearDownClass()

    def setUp(self):
        self.server, self.mock_obj = self.spawn_server_template(
            os.path.join(HERE, 'polkitd_policy.py'), {'policy': self.policy.name}, stdout=subprocess.DEVNULL)
        self.mock = dbus.Interface(self.mock_obj, dbusmock.MOCK_IFACE)
        self.mock.SetAnswers(['wait'] * 8)
        address = os.environ['DBUS_SYSTEM_BUS_ADDRESS']
        self.a = Caller(address)
        self.b = Caller(address)

    def tearDown(self):
        self.server.terminate()
        self.server.wait()

    def open_dialogs(self, count):
        return wait_for(lambda: len(self.mock.OpenDialogs()) == count)

    def test_an_id_in_use_by_the_same_name_is_refused(self):
        first = self.a.ask('q1')
        self.assertTrue(self.open_dialogs(1))
        # The same id from the same name, while its check waits: refused at once.
        again = self.a.ask('q1')
        self.assertTrue(wait_for(lambda: self.a.outcomes[again] is not None))
        self.assertEqual(self.a.outcomes[again],
                         (NOT_UNIQUE, 'Given cancellation_id q1 is already in use for name %s' % self.a.name))
        # Another name may use it, and a new id is fine.
        self.b.ask('q1')
        self.a.ask('q2')
        self.assertTrue(self.open_dialogs(3))
        self.assertEqual(list(self.mock.DialogIds()), ['q1', 'q1', 'q2'])
        # Once the first check is answered, its id is free again.
        self.mock.Answer('dismiss')
        self.assertTrue(wait_for(lambda: self.a.outcomes[first] == 'answered'))
        self.a.ask('q1')
        self.assertTrue(self.open_dialogs(3))

    def test_only_a_waiting_check_of_the_same_name_is_withdrawn(self):
        self.a.ask('q1')
        self.b.ask('q1')
        self.assertTrue(self.open_dialogs(2))
        cases = [
            # (who, id, error or None, dialogs open after it, withdrawals after it)
            (self.a, 'nope', FAILED, 2, []),
            (self.b, 'q1', None, 1, ['q1']),
            (self.b, 'q1', FAILED, 1, ['q1']),
            (self.a, 'q1', None, 0, ['q1', 'q1']),
            (self.a, 'q1', FAILED, 0, ['q1', 'q1']),
        ]
        for who, cancellation_id, error, still_open, withdrawals in cases:
            with self.subTest(name=who.name, id=cancellation_id):
                said = who.withdraw(cancellation_id)
                if error is None:
                    self.assertIsNone(said)
                else:
                    self.assertEqual(said, (error, "No such cancellation_id `%s' for name %s"
                                            % (cancellation_id, who.name)))
                self.assertTrue(self.open_dialogs(still_open))
                self.assertEqual(list(self.mock.Withdrawals()), withdrawals)
        self.assertEqual(list(self.mock.CancelRequests()), ['nope', 'q1', 'q1', 'q1', 'q1'])
        # Each withdrawn check ends with polkitd's error.
        self.assertTrue(wait_for(lambda: self.a.outcomes[0] is not None and self.b.outcomes[0] is not None))
        self.assertEqual(self.a.outcomes[0][0], CANCELLED)
        self.assertEqual(self.b.outcomes[0][0], CANCELLED)

    def test_an_empty_id_is_taken_again_and_cannot_be_withdrawn(self):
        # pkexec asks with "", as often as it runs.
        self.a.ask('')
        self.a.ask('')
        self.assertTrue(self.open_dialogs(2))
        self.assertEqual(self.a.withdraw(''), (FAILED, "No such cancellation_id `' for name %s" % self.a.name))
        self.assertEqual(list(self.mock.Withdrawals()), [])
        self.assertTrue(self.open_dialogs(2))
        self.mock.Answer('authenticate')
        self.mock.Answer('dismiss')
        self.assertTrue(wait_for(lambda: self.a.outcomes == {0: 'answered', 1: 'answered'}))


if __name__ == '__main__':
    unittest.main(verbosity=2)
