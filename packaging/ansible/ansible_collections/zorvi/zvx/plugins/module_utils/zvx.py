# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi
"""Runs the zvx command line for the zorvi.zvx modules and turns its answers into results.

Every call is one zvx run with --json and -q: the answer is read from standard output, an
error from the {"error", "code", "hint"} object it prints there (or the "error" event of a
firmware update). The module's environment is passed on unchanged, so ZVX_VBUS and the
like set with a play's "environment:" reach the program.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import signal
import subprocess
import tempfile

SECRET_WORDS = ('password', 'secret', 'token')
REDACTED = '[REDACTED]'

# Codes the modules add to the command line's own (usage, not_found, ambiguous, unsupported,
# refused, timeout, busy, io, interrupted).
NO_EXECUTABLE = 'no_executable'
BAD_ANSWER = 'bad_answer'
VERSION_MISMATCH = 'version_mismatch'


def common_options(wait=False):
    options = dict(executable=dict(type='str', default='zvx'), device=dict(type='str'))
    if wait:
        options['wait'] = dict(type='int')
    return options


def wait_options(params):
    return ['--wait', str(params['wait'])] if params.get('wait') is not None else []


class ZvxError(Exception):
    def __init__(self, message, code, hint=None, rc=None, stderr=None, cmd=None):
        super(ZvxError, self).__init__(message)
        self.message = message
        self.code = code
        self.hint = hint
        self.rc = rc
        self.stderr = stderr
        self.cmd = cmd


def device_options(device):
    """The targeting options for DEVICE: an id, serial:SERIAL, type:TYPE or vidpid:VID:PID."""
    if device is None:
        return []
    for prefix, option in (('serial:', '--device-serial'), ('type:', '--device-type'),
                           ('vidpid:', '--device-vidpid'), ('id:', '--device-id')):
        if device.startswith(prefix):
            value = device[len(prefix):]
            break
    else:
        prefix, option, value = '', '--device-id', device
    if not value.strip():
        raise ZvxError('device "%s" names no device: give an id, serial:SERIAL or type:TYPE' % device, 'usage')
    return [option, value]


def is_secret(name):
    lowered = name.lower()
    return any(word in lowered for word in SECRET_WORDS)


def redact(value, name=''):
    """VALUE with every member whose name holds password, secret or token replaced."""
    if is_secret(name) and value is not None and not isinstance(value, dict):
        return REDACTED
    if isinstance(value, dict):
        return dict((k, redact(v, k)) for k, v in value.items())
    if isinstance(value, list):
        return [redact(v, name) for v in value]
    return value


def secret_values(value, name=''):
    """The texts a result must never show: values of secret members."""
    found = []
    if isinstance(value, dict):
        for k, v in value.items():
            found.extend(secret_values(v, k))
    elif isinstance(value, list):
        for v in value:
            found.extend(secret_values(v, name))
    elif is_secret(name) and value not in (None, '', REDACTED) and not isinstance(value, bool):
        found.append(str(value))
    return found


def differences(wanted, current):
    """The part of WANTED that CURRENT does not hold yet (members read "[REDACTED]" are kept as they are)."""
    out = {}
    for key, value in wanted.items():
        if value == REDACTED:
            continue
        have = current.get(key) if isinstance(current, dict) else None
        if isinstance(value, dict) and isinstance(have, dict):
            sub = differences(value, have)
            if sub:
                out[key] = sub
        elif isinstance(value, dict):
            sub = differences(value, {})
            if sub or key not in (current or {}):
                out[key] = sub
        elif key not in (current or {}) or not same_value(value, have):
            out[key] = value
    return out


def same_value(a, b):
    # JSON has one number type: 1 and 1.0 are the same value, True and 1 are not.
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b if isinstance(a, bool) and isinstance(b, bool) else False
    return a == b


def projection(current, wanted):
    """CURRENT reduced to the members WANTED names (for a diff's "before")."""
    out = {}
    for key, value in wanted.items():
        if not isinstance(current, dict) or key not in current:
            continue
        if isinstance(value, dict) and isinstance(current[key], dict):
            out[key] = projection(current[key], value)
        else:
            out[key] = current[key]
    return out


def merged(base, changes):
    out = dict(base)
    for key, value in changes.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merged(out[key], value)
        else:
            out[key] = value
    return out


def version_key(text):
    """A version as a tuple of numbers ("1.6.10" after "1.6.9"); None when it is not one."""
    match = re.match(r'^\s*v?(\d+(?:\.\d+)*)', text or '')
    if not match:
        return None
    parts = [int(p) for p in match.group(1).split('.')]
    while len(parts) > 1 and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


class Zvx(object):
    def __init__(self, module):
        self.module = module
        self.executable = self._find(module.params['executable'])

    def _find(self, name):
        if os.sep in name:
            path = os.path.expanduser(name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                return path
            path = None
        else:
            path = self.module.get_bin_path(name)
        if not path:
            self.fail(ZvxError('%s is not installed or not executable here' % name, NO_EXECUTABLE,
                               hint='Install the zvx package on this host or set "executable".'))
        return path

    def fail(self, error, **extra):
        result = dict(msg='zvx: %s' % error.message, code=error.code, **extra)
        for key in ('hint', 'rc', 'stderr', 'cmd'):
            value = getattr(error, key)
            if value is not None and value != '':
                result[key] = value
        self.module.fail_json(**result)

    def run(self, command, targeted=True, extra=None, lines=False, to_the_end=False):
        """One zvx run: COMMAND (the command and its value) with the device's targeting options.

        Returns the parsed JSON answer (LINES: the list of JSON lines). Raises ZvxError with the
        program's code and message when it fails or answers something that is not JSON.
        TO_THE_END: a run that must not be cut short by this module's end (a firmware update).
        """
        cmd = [self.executable] + list(command)
        if targeted:
            cmd += device_options(self.module.params.get('device'))
        cmd += list(extra or []) + ['--json', '-q']
        if to_the_end:
            rc, out, err = self._run_to_the_end(cmd)
        else:
            rc, out, err = self.module.run_command(cmd, check_rc=False)
        err = (err or '').strip()
        parsed = self._parse(out, lines=True)
        if rc != 0:
            error = next((p for p in reversed(parsed) if isinstance(p, dict) and 'error' in p), None)
            if error is None:
                last = err.splitlines()[-1] if err else 'exited with %d and no error' % rc
                code = 'interrupted' if rc >= 128 else 'unknown'
                raise ZvxError(last, code, rc=rc, stderr=err, cmd=cmd)
            raise ZvxError(error.get('error') or 'failed', error.get('code') or 'unknown', hint=error.get('hint'),
                           rc=rc, stderr=err, cmd=cmd)
        if lines:
            return parsed
        answer = self._parse(out, lines=False)
        if answer is None:
            raise ZvxError('answered no JSON to %s' % ' '.join(command[:1]), BAD_ANSWER, rc=rc, stderr=err, cmd=cmd)
        return answer

    def _run_to_the_end(self, cmd):
        """CMD with its output in files and this module deaf to Ctrl-C and hang-ups until it ends.

        Through pipes, a module interrupted on the controller or cut off by a dropped connection
        would leave zvx writing into a closed pipe, which kills it: in the middle of a bar's
        firmware update that strands the bar in its bootloader. zvx gets the signals itself and
        decides (before the update starts it stops; once the bar is in its bootloader it goes on).
        """
        signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

        def default_signals():
            for number in signals:
                signal.signal(number, signal.SIG_DFL)

        before = dict((number, signal.signal(number, signal.SIG_IGN)) for number in signals)
        try:
            with tempfile.TemporaryFile(dir=self.module.tmpdir) as out:
                with tempfile.TemporaryFile(dir=self.module.tmpdir) as err:
                    with open(os.devnull, 'rb') as nothing:
                        proc = subprocess.Popen(cmd, stdin=nothing, stdout=out, stderr=err, close_fds=True,
                                                preexec_fn=default_signals)
                    rc = proc.wait()
                    out.seek(0)
                    err.seek(0)
                    return rc, out.read().decode('utf-8', 'replace'), err.read().decode('utf-8', 'replace')
        finally:
            for number, handler in before.items():
                signal.signal(number, handler)

    @staticmethod
    def _parse(out, lines):
        text = out or ''
        if not lines:
            try:
                return json.loads(text)
            except ValueError:
                return None
        parsed = []
        for line in text.splitlines():
            line = line.strip()
            if not line.startswith(('{', '[')):
                continue
            try:
                parsed.append(json.loads(line))
            except ValueError:
                continue
        if not parsed:
            whole = Zvx._parse(text, lines=False)
            if whole is not None:
                parsed.append(whole)
        return parsed

    def json_file(self, document):
        """DOCUMENT in a file only this user reads (it may hold secrets); removed with the module's folder."""
        fd, path = tempfile.mkstemp(prefix='zvx-', suffix='.json', dir=self.module.tmpdir)
        with os.fdopen(fd, 'w') as f:
            json.dump(document, f)
        return path
