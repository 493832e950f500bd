#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zvx_controls
short_description: A camera's controls as desired state
description:
  - >-
    Sets a Lumo camera's (or a video bar's camera half's) controls with C(zvx --set-control),
    the image settings (C(uvc)), the vendor controls (C(ePtzAutoFraming), C(ePtzMaxZoom), ...)
    and the people fence (C(fence)), named as C(zvx --get-controls --json) prints them.
  - The program checks every change before it sends the first (names, ranges, lens options, the
    fence) and sends only values the camera does not hold; the task reports C(changed) only
    then. An image value off its step is rounded to the step, as the program does.
  - In check mode the program checks the change (C(--dry-run)) and nothing is sent. With
    C(--diff) the camera's values are read first and the diff shows what changes.
  - A control that cannot be set (read-only, such as C(peopleCount)) or a value that is not a
    number fails the task with code C(usage); nothing is sent.
version_added: 1.0.0
author: Zorvi Camera Controller developers
extends_documentation_fragment:
  - zorvi.zvx.zvx
  - zorvi.zvx.zvx.wait
options:
  controls:
    description:
      - >-
        The controls to set, for example
        C({"uvc": {"brightness": 140}, "ePtzAutoFraming": true, "fence": {"enabled": true, "leftWidth": 120}}).
        Values are whole numbers or true/false.
    type: dict
    required: true
  device:
    description:
      - The camera. An id, C(serial:SERIAL) (a bar's serial names its camera half),
        C(type:TYPE) or C(vidpid:VID:PID). Without it the only camera there is; several fail
        with code C(ambiguous).
    type: str
notes:
  - Supports C(check_mode) and C(diff_mode).
'''

EXAMPLES = r'''
- name: Same picture in every room
  zorvi.zvx.zvx_controls:
    device: "serial:{{ camera_serial }}"
    controls:
      uvc:
        brightness: 140
        white_balance_automatic: 1
      ePtzAutoFraming: true

- name: People fence of a T3 bar
  zorvi.zvx.zvx_controls:
    device: type:bar
    controls:
      fence: {enabled: true, distanceMinimum: 100, distanceMaximum: 400}
'''

RETURN = r'''
applied:
  description: The controls that were set (in check mode, would be set), by their command-line name.
  returned: success
  type: dict
  sample: {uvc.brightness: 140}
unchanged:
  description: The controls the camera held already.
  returned: success
  type: dict
  sample: {ePtzAutoFraming: 1}
code:
  description: The command line's error code (C(not_found), C(ambiguous), C(refused), C(unsupported), C(busy), ...).
  returned: failure
  type: str
  sample: refused
hint:
  description: What to do next, when the command line said.
  returned: failure, when given
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.six import string_types
from ansible_collections.zorvi.zvx.plugins.module_utils.zvx import (
    Zvx, ZvxError, common_options, wait_options)

GROUPS = ('uvc', 'fence')


def flatten(controls):
    """{"uvc": {"brightness": 1}} as {"uvc.brightness": 1}; values as whole numbers."""
    flat = {}
    problems = []
    for key, value in controls.items():
        items = [('%s.%s' % (key, k), v) for k, v in value.items()] if key in GROUPS and isinstance(value, dict) \
            else [(key, value)]
        for name, v in items:
            if isinstance(v, bool):
                flat[name] = int(v)
            elif isinstance(v, int):
                flat[name] = v
            elif isinstance(v, float) and v.is_integer():
                flat[name] = int(v)
            elif isinstance(v, string_types) and v.strip().lstrip('-').isdigit():
                flat[name] = int(v)
            else:
                problems.append('%s=%r' % (name, v))
    return flat, problems


def value_of(current, name):
    group, dot, key = name.partition('.')
    if dot and group in GROUPS:
        value = (current.get(group) or {}).get(key)
    else:
        value = current.get(name)
    return int(value) if isinstance(value, bool) else value


def main():
    options = common_options(wait=True)
    options.update(controls=dict(type='dict', required=True))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    zvx = Zvx(module)
    flat, problems = flatten(module.params['controls'])
    if problems:
        zvx.fail(ZvxError('values must be whole numbers or true/false: %s' % ', '.join(problems), 'usage'))
    if not flat:
        zvx.fail(ZvxError('controls names no control to set', 'usage'))
    wait = wait_options(module.params)
    try:
        before = zvx.run(['--get-controls'], extra=wait) if module._diff else None
        extra = wait + (['--dry-run'] if module.check_mode else [])
        # One --set-control per value: the program refuses a read-only name there (a file's
        # read-only members it skips, as they come from --get-controls).
        changes = []
        for name in sorted(flat):
            changes += ['--set-control', '%s=%d' % (name, flat[name])]
        answer = zvx.run(changes, extra=extra)
    except ZvxError as e:
        zvx.fail(e)
    if not isinstance(answer, dict) or 'applied' not in answer:
        zvx.fail(ZvxError('--set-controls answered no "applied" object', 'bad_answer'))
    applied = answer.get('applied') or {}
    unchanged = answer.get('unchanged') or {}
    # Every control asked for is either set or found set: anything else is an answer this
    # module does not understand, never a silent success.
    skipped = sorted(name for name in flat if name not in applied and name not in unchanged)
    if skipped:
        zvx.fail(ZvxError('zvx did not report %s as set or unchanged' % ', '.join(skipped), 'bad_answer'),
                 applied=applied)
    result = dict(changed=bool(answer.get('changed', applied)), applied=applied, unchanged=unchanged)
    if before is not None:
        names = sorted(applied)
        result['diff'] = dict(before=dict((n, value_of(before, n)) for n in names),
                              after=dict((n, applied[n]) for n in names))
    module.exit_json(**result)


if __name__ == '__main__':
    main()
