# -*- coding: utf-8 -*-
# Copyright 2026 Zorvi

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # What every zorvi.zvx module takes.
    DOCUMENTATION = r'''
options:
  executable:
    description: The zvx program, a name looked up on the C(PATH) or a path.
    type: str
    default: zvx
notes:
  - The environment is passed to zvx unchanged (for example C(ZVX_VBUS)).
'''

    # The modules that reach one device through the program's per-device lock.
    WAIT = r'''
options:
  wait:
    description: Seconds zvx waits for another zvx using the device (C(--wait)) before failing with code C(busy).
    type: int
'''
