"""The programs the bundle scripts start, found once in the system's own
folders. The folders of tools a user installed (a toolchain's, pyenv's
shims, /usr/local, ~/.local) often come first in PATH, and a program found
there would be handed the password's pipe and the key's descriptors: so
`confine()` sets PATH to the system's folders alone before any child
starts, for the children's children too (cmake, the compilers, Chromium),
and `program()` names openssl and osslsigncode by their absolute paths.
"""

import functools
import os
import shutil

SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def confine():
    """PATH, in this process and so in every child, becomes the system's folders."""
    os.environ["PATH"] = SYSTEM_PATH


@functools.cache
def program(name):
    """NAME's absolute path in the system's folders; OSError when it is not there."""
    found = shutil.which(name, path=SYSTEM_PATH)
    if found is None:
        raise OSError(f"{name} is not installed in {SYSTEM_PATH.replace(':', ', ')}")
    return found
