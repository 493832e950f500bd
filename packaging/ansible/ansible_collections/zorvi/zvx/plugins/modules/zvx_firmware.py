#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zvx_firmware
short_description: Bring a camera or bar to a firmware version
description:
  - Reads the device's firmware version from C(zvx --list-devices --json). When it already runs
    I(version) nothing is done. Otherwise C(zvx --update-firmware FILE) installs I(file) and
    the task reports the versions before and after.
  - A version older than the device runs fails with code C(refused) unless I(allow_older).
  - A bar left in its DFU bootloader (state C(bootloader)) is recovered with the file.
  - After the update the device must report I(version); otherwise the task fails with code
    C(version_mismatch) (the file did not hold that version).
  - >-
    The program holds a per-device lock: a second update of the same device fails with C(busy).
    To update a fleet a few rooms at a time, use the play's C(serial) keyword and
    C(max_fail_percentage: 0) so that the rollout stops at the first failure.
version_added: 1.0.0
author: Zorvi Camera Controller developers
extends_documentation_fragment:
  - zorvi.zvx.zvx
options:
  file:
    description: The firmware file on the managed host, a camera image (C(.bin)) or a bundle (C(.pfa)).
    type: path
    required: true
  version:
    description:
      - The version I(file) installs, as the listing shows it (C(fw_version)), for example
        C(1.6.5). It decides whether an update is needed before anything is sent.
    type: str
    required: true
  device:
    description:
      - The device to update. An id, C(serial:SERIAL) or C(type:TYPE); it must name exactly
        one device (several fail with code C(ambiguous)).
    type: str
    required: true
  allow_older:
    description: Install I(version) even when it is older than what the device runs (C(--allow-older)).
    type: bool
    default: false
notes:
  - Supports C(check_mode), which reports whether the device would be updated.
  - The command line cannot yet tell the version a file holds before it is sent, hence I(version).
'''

EXAMPLES = r'''
- name: Sonra T1 firmware, two rooms at a time, stop at the first failure
  hosts: rooms
  serial: 2
  max_fail_percentage: 0
  tasks:
    - name: Copy the bundle
      ansible.builtin.copy:
        src: files/sonra-t1-1.6.5.pfa
        dest: /var/tmp/sonra-t1-1.6.5.pfa
        mode: "0644"
    - name: Update the bar
      zorvi.zvx.zvx_firmware:
        device: type:audio
        file: /var/tmp/sonra-t1-1.6.5.pfa
        version: 1.6.5
      register: fw
    - name: Report
      ansible.builtin.debug:
        msg: "{{ fw.from }} -> {{ fw.to }}"
'''

RETURN = r'''
from:
  description: The version the device ran before (empty for a bar in its bootloader).
  returned: success
  type: str
  sample: 1.6.4
to:
  description: The version the device runs now (in check mode, would run).
  returned: success
  type: str
  sample: 1.6.5
device:
  description: The device as the listing shows it before the task.
  returned: success
  type: dict
code:
  description: >-
    The command line's error code (C(not_found), C(ambiguous), C(refused), C(busy), C(io), ...),
    C(refused) for a downgrade without I(allow_older), or C(version_mismatch).
  returned: failure
  type: str
  sample: refused
hint:
  description: What to do next, when known.
  returned: failure, when given
  type: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zorvi.zvx.plugins.module_utils.zvx import (
    VERSION_MISMATCH, Zvx, ZvxError, common_options, version_key)


def main():
    options = common_options()
    options.update(file=dict(type='path', required=True), version=dict(type='str', required=True),
                allow_older=dict(type='bool', default=False))
    options['device'] = dict(type='str', required=True)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    zvx = Zvx(module)
    params = module.params
    wanted = params['version'].strip()
    if version_key(wanted) is None:
        zvx.fail(ZvxError('version "%s" is not a version number' % params['version'], 'usage'))
    if not os.path.isfile(params['file']):
        zvx.fail(ZvxError('%s is not a firmware file on this host' % params['file'], 'not_found'))
    try:
        listed = zvx.run(['--list-devices'])
        if not isinstance(listed, list):
            raise ZvxError('--list-devices answered no list', 'bad_answer')
        if len(listed) != 1:
            raise ZvxError('%s names %d devices (%s)' % (params['device'], len(listed),
                                                         ', '.join(d.get('id', '?') for d in listed)),
                           'ambiguous', hint='Name one device by its id or serial:SERIAL.')
        device = listed[0]
        current = (device.get('firmware') or {}).get('fw_version') or ''
        in_bootloader = device.get('state') == 'bootloader'
        result = dict(device=device)
        result['from'] = current
        if not in_bootloader and version_key(current) == version_key(wanted):
            module.exit_json(changed=False, to=current, **result)
        if not in_bootloader and version_key(current) is not None and version_key(wanted) < version_key(current) \
                and not params['allow_older']:
            raise ZvxError('%s runs firmware %s, newer than %s' % (device.get('id'), current, wanted), 'refused',
                           hint='Set allow_older: true to install the older firmware anyway.')
        if module.check_mode:
            module.exit_json(changed=True, to=wanted, **result)
        # A recovery is named by the bootloader's id, as the listing prints it.
        if in_bootloader:
            module.params['device'] = 'id:%s' % device.get('id')
        extra = []
        if params['allow_older']:
            extra.append('--allow-older')
        events = zvx.run(['--update-firmware', params['file']], extra=extra, lines=True, to_the_end=True)
    except ZvxError as e:
        zvx.fail(e)
    done = next((e for e in reversed(events) if isinstance(e, dict) and e.get('event') == 'done'), None)
    if done is None or done.get('result') != 'success':
        zvx.fail(ZvxError('--update-firmware ended without a "done" event of success', 'bad_answer'), **result)
    now = done.get('to') or ''
    result['to'] = now
    if version_key(now) != version_key(wanted):
        zvx.fail(ZvxError('%s runs %s after the update, not %s' % (device.get('id'), now or 'an unknown version',
                                                                       wanted),
                          VERSION_MISMATCH, hint='Check that the file holds firmware %s.' % wanted),
                 changed=True, **result)
    module.exit_json(changed=True, **result)


if __name__ == '__main__':
    main()
