#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zvx_settings
short_description: A Sonra bar's settings as desired state
description:
  - Reads the bar's settings document (C(zvx --get-settings)), compares it with I(settings), a
    partial document, and sends only the members that differ (C(zvx --set-settings)).
  - Reports C(changed) only when a member differs. In check mode the program checks the change
    (C(--dry-run)) and nothing is sent; with C(--diff) the diff shows what would change.
  - The bar checks each member against its own document first; a member it does not have or of
    the wrong type fails the task with code C(refused) and nothing is sent.
  - Members whose name contains C(password), C(secret) or C(token) never appear in the output
    or the diff (they read C([REDACTED])). Their values are compared with what the bar holds,
    so a secret that is already set is not sent again.
version_added: 1.0.0
author: Zorvi Camera Controller developers
extends_documentation_fragment:
  - zorvi.zvx.zvx
  - zorvi.zvx.zvx.wait
options:
  settings:
    description:
      - >-
        The members to set, nested as in C(zvx --get-settings), for example
        C({"network": {"hostname": "room-42"}}). Members read C([REDACTED]) are left as they are.
    type: dict
    required: true
  device:
    description:
      - The bar. An id, C(serial:SERIAL), C(type:TYPE) (C(type:audio) for an audio-only bar,
        C(type:bar) for a video bar) or C(vidpid:VID:PID). Without it the only bar there is;
        several bars fail with code C(ambiguous).
    type: str
  force:
    description: Send members the bar does not have (C(--force)) instead of failing.
    type: bool
    default: false
notes:
  - Supports C(check_mode) and C(diff_mode).
  - A bar takes some seconds to answer its first settings request.
'''

EXAMPLES = r'''
- name: Name the room's bar and set its network password
  zorvi.zvx.zvx_settings:
    device: "serial:{{ bar_serial }}"
    settings:
      network:
        hostname: "{{ inventory_hostname }}"
        wifi_password: "{{ vault_wifi_password }}"

- name: What would change (nothing is sent)
  zorvi.zvx.zvx_settings:
    device: type:audio
    settings: {audio: {volume: 60}}
  check_mode: true
  diff: true
'''

RETURN = r'''
changed_settings:
  description: The members that differed and were sent (in check mode, would be sent); secrets redacted.
  returned: success
  type: dict
  sample: {network: {hostname: room-42}}
settings:
  description: The bar's whole document after the task, secrets redacted.
  returned: success
  type: dict
code:
  description: The command line's error code (C(not_found), C(ambiguous), C(refused), C(busy), C(timeout), ...).
  returned: failure
  type: str
  sample: refused
hint:
  description: What to do next, when the command line said.
  returned: failure, when given
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zorvi.zvx.plugins.module_utils.zvx import (
    Zvx, ZvxError, common_options, wait_options, differences, merged, projection, redact, secret_values)


def only_bar(zvx):
    """The id of the only bar there is.

    An untargeted read takes the first bar, and when nothing differs no write follows to refuse
    several: without a device the module itself insists on one bar, as a write does.
    """
    listed = zvx.run(['--list-devices'], targeted=False)
    bars = [d for d in listed if isinstance(d, dict) and d.get('type') in ('bar', 'audio')] \
        if isinstance(listed, list) else []
    if not bars:
        raise ZvxError('no bar is connected', 'not_found', hint='Use zvx_device_info to see the connected devices.')
    if len(bars) > 1:
        raise ZvxError('%d bars could be meant: %s' % (len(bars), ', '.join(
            '%s (serial %s)' % (d.get('id'), d.get('serial')) for d in bars)), 'ambiguous',
            hint='Name one with device: serial:SERIAL or its id.')
    return 'id:%s' % bars[0].get('id')


def main():
    options = common_options(wait=True)
    options.update(settings=dict(type='dict', required=True), force=dict(type='bool', default=False))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    wanted = module.params['settings']
    for value in secret_values(wanted):
        module.no_log_values.add(value)
    zvx = Zvx(module)
    wait = wait_options(module.params)
    try:
        if module.params['device'] is None:
            module.params['device'] = only_bar(zvx)
        # With the secrets: a password already set must compare equal, or it would be sent every run.
        current = zvx.run(['--get-settings', '--show-secrets'], extra=wait)
        if not isinstance(current, dict):
            raise ZvxError('--get-settings answered no settings document', 'bad_answer')
        for value in secret_values(current):
            module.no_log_values.add(value)
        changes = differences(wanted, current)
        after = merged(current, changes)
        result = dict(changed=bool(changes), changed_settings=redact(changes), settings=redact(after))
        if module._diff:
            result['diff'] = dict(before=redact(projection(current, wanted)), after=redact(projection(after, wanted)))
        if changes:
            extra = list(wait)
            if module.check_mode:
                extra.append('--dry-run')
            if module.params['force']:
                extra.append('--force')
            zvx.run(['--set-settings', zvx.json_file(changes)], extra=extra)
    except ZvxError as e:
        zvx.fail(e)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
