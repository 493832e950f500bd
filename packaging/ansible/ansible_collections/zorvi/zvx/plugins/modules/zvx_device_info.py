#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: zvx_device_info
short_description: List the Zorvi cameras and bars of a host
description:
  - Runs C(zvx --list-devices --json) and returns each device it lists, with its firmware
    versions and its state (C(ready), C(bootloader) for a bar left in its DFU bootloader,
    C(interrupted_update), C(no_access), ...).
  - The filters are and-ed. A filter that matches nothing returns an empty list; a C(device)
    that matches nothing fails with code C(not_found).
version_added: 1.0.0
author: Zorvi Camera Controller developers
extends_documentation_fragment:
  - zorvi.zvx.zvx
options:
  device:
    description:
      - One device, as the command line targets it. An id (C(k4_01)), C(serial:SERIAL),
        C(type:TYPE) (C(camera), C(bar), C(audio), ...) or C(vidpid:VID:PID).
    type: str
  type:
    description: Only devices of this type (as the listing's C(type)).
    type: str
  serial:
    description: Only the device with this serial number (letter case ignored).
    type: str
  vidpid:
    description: Only devices with this C(VID:PID) (letter case ignored).
    type: str
notes:
  - Supports C(check_mode); it changes nothing.
'''

EXAMPLES = r'''
- name: What is plugged into this room's machine
  zorvi.zvx.zvx_device_info:
  register: zvx

- name: Every camera, by serial
  ansible.builtin.debug:
    msg: "{{ zvx.devices | selectattr('type', 'equalto', 'camera') | map(attribute='serial') | list }}"

- name: Bars stuck in their bootloader
  zorvi.zvx.zvx_device_info:
    type: bootloader
  register: stranded
  failed_when: stranded.devices | length > 0
'''

RETURN = r'''
devices:
  description: The devices, as C(zvx --list-devices --json) prints them.
  returned: success
  type: list
  elements: dict
  sample:
    - id: k4_01
      name: Zorvi Lumo K4 Camera
      type: camera
      vid: 3f5b
      pid: "4068"
      serial: LK4F0001
      caps: [hid, uvc]
      firmware: {fw_version: 1.1.4}
      attached: null
      usb_speed: superspeed
      state: ready
code:
  description: The command line's error code (C(not_found), C(busy), ...) or C(no_executable).
  returned: failure
  type: str
  sample: not_found
hint:
  description: What to do next, when the command line said.
  returned: failure, when given
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zorvi.zvx.plugins.module_utils.zvx import (
    Zvx, ZvxError, common_options)


def keep(device, params):
    if params['type'] and device.get('type') != params['type']:
        return False
    if params['serial'] and (device.get('serial') or '').lower() != params['serial'].lower():
        return False
    if params['vidpid']:
        vid, _, pid = params['vidpid'].lower().partition(':')
        if (device.get('vid') or '').lower() != vid or (device.get('pid') or '').lower() != pid:
            return False
    return True


def main():
    options = common_options()
    options.update(type=dict(type='str'), serial=dict(type='str'), vidpid=dict(type='str'))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    zvx = Zvx(module)
    try:
        listed = zvx.run(['--list-devices'])
    except ZvxError as e:
        zvx.fail(e)
    if not isinstance(listed, list):
        zvx.fail(ZvxError('--list-devices answered no list', 'bad_answer'))
    module.exit_json(changed=False, devices=[d for d in listed if isinstance(d, dict) and keep(d, module.params)])


if __name__ == '__main__':
    main()
