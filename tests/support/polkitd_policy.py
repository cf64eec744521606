'''polkit's authority for tests, as a python-dbusmock template

Takes the actions, their implicit authorizations and annotations from a real
.policy file (parameter "policy") and decides as polkitd's interactive
authority does (polkitbackendinteractiveauthority.c), for subjects in an
active local session (allow_active):

- "yes" is authorized, "no" is not;
- an authorization kept for the subject (a unix-process, by pid and start
  time) and the action is authorized; one is kept after a successful
  password dialog of an auth_*_keep action;
- an action listed in the org.freedesktop.policykit.imply annotation of an
  action that is authorized by the two rules above is authorized (one level);
- anything else is a challenge. With AllowUserInteraction and an
  authentication agent, the agent's dialog is shown: its answer comes from a
  script (SetAnswers), "dismiss" when the script is empty. Without
  interaction, or without an agent, the challenge is returned as it is, with
  "polkit.retains_authorization_after_challenge" for an auth_*_keep action.

A dialog answered "wait" stays open, and its CheckAuthorization unanswered,
until Answer() or until its caller withdraws it with CancelCheckAuthorization
(the cancellation id it gave, from the same bus name), which polkitd answers
with the error org.freedesktop.PolicyKit1.Error.Cancelled, or until its
caller leaves the bus, which ends it as polkitd ends the authentication of a
caller that went away. Cancellation ids
are checked as polkitd's D-Bus front end (polkitbackendauthority.c) does: a
CheckAuthorization fails with org.freedesktop.PolicyKit1.Error.CancellationIdNotUnique
when its id is not empty and a check of the same bus name that still waits has
it; an empty id is taken any number of times, and its check cannot be
withdrawn; a CancelCheckAuthorization that names no waiting check of its bus
name fails with org.freedesktop.PolicyKit1.Error.Failed and withdraws nothing.

Mock methods (org.freedesktop.DBus.Mock): SetAnswers(as) with "authenticate",
"dismiss", "fail" (a wrong password) or "wait"; Answer(s) answers the dialog
open longest; SetAgent(b); SetRegistered(b) (false: every action is unknown, as
without the policy file); SetImplicit(ss) (a site's override of an action's
allow_active); Forget() (the kept authorizations expire, as polkitd's do after
five minutes); Dialogs() -> a(su): action and subject pid of each dialog shown;
DialogIds() -> as: the cancellation id of each dialog shown; OpenDialogs() ->
as: those of the dialogs open now; Withdrawals() -> as: the id of each
CancelCheckAuthorization that withdrew a dialog; CancelRequests() -> as: the id
of each CancelCheckAuthorization, whatever it found; Checks() -> a(sus): action,
flags and the "program" detail of each CheckAuthorization of a registered
action.
'''

import xml.etree.ElementTree as ET

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PolicyKit1'
MAIN_OBJ = '/org/freedesktop/PolicyKit1/Authority'
MAIN_IFACE = 'org.freedesktop.PolicyKit1.Authority'
SYSTEM_BUS = True

# PolkitImplicitAuthorization
IMPLICIT = {'no': 0, 'auth_self': 1, 'auth_admin': 2, 'auth_self_keep': 3, 'auth_admin_keep': 4, 'yes': 5}
IMPLY = 'org.freedesktop.policykit.imply'


def read_policy(path):
    actions = {}
    for action in ET.parse(path).getroot().iter('action'):
        defaults = action.find('defaults')
        actions[action.get('id')] = {
            'description': action.findtext('description', ''),
            'message': action.findtext('message', ''),
            'any': defaults.findtext('allow_any', 'no').strip(),
            'inactive': defaults.findtext('allow_inactive', 'no').strip(),
            'active': defaults.findtext('allow_active', 'no').strip(),
            'annotations': {a.get('key'): (a.text or '').strip() for a in action.findall('annotate')},
        }
    return actions


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'BackendName': 'local',
        'BackendVersion': '0.105',
        'BackendFeatures': dbus.UInt32(1, variant_level=1),
    }, signature='sv'))
    mock.actions = read_policy(parameters['policy'])
    mock.overrides = {}
    mock.answers = []
    mock.agent = True
    mock.registered = True
    mock.kept = set()
    mock.dialogs = []
    mock.checks = []
    mock.open = []
    mock.withdrawals = []
    mock.cancel_requests = []

    # polkitd ends the dialogs of a caller that leaves the bus (a pkexec that
    # was ended with its dialog open).
    def name_owner_changed(name, _old_owner, new_owner):
        if name.startswith(':') and not new_owner:
            mock.open = [pending for pending in mock.open if pending['sender'] != name]

    mock.connection.add_signal_receiver(name_owner_changed, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus', path='/org/freedesktop/DBus')


def start_time(pid):
    with open('/proc/%d/stat' % pid, encoding='utf-8') as stat:
        text = stat.read()
    return int(text[text.rindex(')') + 2:].split()[19])


def subject_key(subject):
    kind, details = subject
    if kind != 'unix-process':
        raise dbus.exceptions.DBusException('Unsupported subject kind %s' % kind,
                                            name='org.freedesktop.PolicyKit1.Error.NotSupported')
    pid = int(details['pid'])
    started = int(details.get('start-time', 0)) or start_time(pid)
    return (pid, started)


def implicit(self, action_id):
    return self.overrides.get(action_id, self.actions[action_id]['active'])


def authorized_without_asking(self, key, action_id, follow_imply=True):
    if implicit(self, action_id) == 'yes' or (key, action_id) in self.kept:
        return True
    if follow_imply:
        for other, action in self.actions.items():
            if action_id in action['annotations'].get(IMPLY, '').split() \
                    and authorized_without_asking(self, key, other, False):
                return True
    return False


def waiting_check(self, cancellation_id, sender):
    '''The check of sender with that cancellation id that still waits for its answer, or None.'''
    for pending in self.open:
        if pending['id'] == str(cancellation_id) and pending['sender'] == str(sender):
            return pending
    return None


def result(authorized, challenge, details=None):
    return (dbus.Boolean(authorized), dbus.Boolean(challenge), dbus.Dictionary(details or {}, signature='ss'))


def dialog_answer(self, key, action_id, keep, answer):
    if answer == 'authenticate':
        if keep:
            self.kept.add((key, action_id))
        return result(True, False)
    if answer == 'dismiss':
        return result(False, False, {'polkit.dismissed': 'true'})
    return result(False, False)


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})sa{ss}us', out_signature='(bba{ss})',
                     sender_keyword='sender', async_callbacks=('reply', 'error'))
def CheckAuthorization(self, subject, action_id, details, flags, cancellation_id, sender=None, reply=None,
                       error=None):
    action_id = str(action_id)
    key = subject_key(subject)
    # Before the action is looked at, as polkitd's D-Bus front end does.
    if str(cancellation_id) and waiting_check(self, cancellation_id, sender) is not None:
        raise dbus.exceptions.DBusException(
            'Given cancellation_id %s is already in use for name %s' % (cancellation_id, sender),
            name='org.freedesktop.PolicyKit1.Error.CancellationIdNotUnique')
    if not self.registered or action_id not in self.actions:
        raise dbus.exceptions.DBusException('Action %s is not registered' % action_id,
                                            name='org.freedesktop.PolicyKit1.Error.Failed')
    self.checks.append((action_id, int(flags), str(details.get('program', ''))))
    if authorized_without_asking(self, key, action_id):
        reply(result(True, False))
        return
    value = implicit(self, action_id)
    if value == 'no':
        reply(result(False, False))
        return
    keep = value.endswith('_keep')
    if not (flags & 1) or not self.agent:
        reply(result(False, True, {'polkit.retains_authorization_after_challenge': '1'} if keep else {}))
        return
    self.dialogs.append((action_id, key[0], str(cancellation_id)))
    answer = self.answers.pop(0) if self.answers else 'dismiss'
    if answer == 'wait':
        self.open.append({'id': str(cancellation_id), 'sender': str(sender), 'key': key, 'action': action_id,
                          'keep': keep, 'reply': reply, 'error': error})
        return
    reply(dialog_answer(self, key, action_id, keep, answer))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
def CancelCheckAuthorization(self, cancellation_id, sender=None):
    self.cancel_requests.append(str(cancellation_id))
    # polkitd files a check under its sender and id only when the id is not
    # empty: a check asked with "" can never be found here.
    pending = waiting_check(self, cancellation_id, sender) if str(cancellation_id) else None
    if pending is None:
        raise dbus.exceptions.DBusException('No such cancellation_id `%s\' for name %s' % (cancellation_id, sender),
                                            name='org.freedesktop.PolicyKit1.Error.Failed')
    self.open.remove(pending)
    self.withdrawals.append(str(cancellation_id))
    pending['error'](dbus.exceptions.DBusException('Authentication was cancelled',
                                                   name='org.freedesktop.PolicyKit1.Error.Cancelled'))


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='a(ssssssuuua{ss})')
def EnumerateActions(self, _locale):
    if not self.registered:
        return dbus.Array([], signature='(ssssssuuua{ss})')
    return dbus.Array([
        (action_id, a['description'], a['message'], 'Corvane', '', '',
         dbus.UInt32(IMPLICIT[a['any']]), dbus.UInt32(IMPLICIT[a['inactive']]),
         dbus.UInt32(IMPLICIT[implicit(self, action_id)]),
         dbus.Dictionary(a['annotations'], signature='ss'))
        for action_id, a in self.actions.items()], signature='(ssssssuuua{ss})')


@dbus.service.method(MAIN_IFACE, in_signature='(sa{sv})ss')
def RegisterAuthenticationAgent(_self, _subject, _locale, _object_path):
    pass


@dbus.service.method(MOCK_IFACE, in_signature='as', out_signature='')
def SetAnswers(self, answers):
    self.answers = [str(a) for a in answers]


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetAgent(self, present):
    self.agent = bool(present)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetRegistered(self, registered):
    self.registered = bool(registered)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetImplicit(self, action_id, value):
    if str(value) not in IMPLICIT:
        raise dbus.exceptions.DBusException('Unknown implicit authorization %s' % value,
                                            name='org.freedesktop.DBus.Error.InvalidArgs')
    self.overrides[str(action_id)] = str(value)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Forget(self):
    self.kept.clear()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def Answer(self, answer):
    if not self.open:
        raise dbus.exceptions.DBusException('No dialog is open', name='org.freedesktop.DBus.Error.Failed')
    pending = self.open.pop(0)
    pending['reply'](dialog_answer(self, pending['key'], pending['action'], pending['keep'], str(answer)))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(su)')
def Dialogs(self):
    return dbus.Array([(a, dbus.UInt32(pid)) for a, pid, _ in self.dialogs], signature='(su)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def DialogIds(self):
    return dbus.Array([i for _, _, i in self.dialogs], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def OpenDialogs(self):
    return dbus.Array([p['id'] for p in self.open], signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def Withdrawals(self):
    return dbus.Array(self.withdrawals, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='as')
def CancelRequests(self):
    return dbus.Array(self.cancel_requests, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sus)')
def Checks(self):
    return dbus.Array([(a, dbus.UInt32(f), p) for a, f, p in self.checks], signature='(sus)')
