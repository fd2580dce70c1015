"""Shared helpers of the tests of the CsrMap file loaders and savers."""
import csrmap
import eye.register
import eyeboard


def csrmap_module():
    """The csrmap module (its CsrMap carries the file methods)."""
    return csrmap


class Calls:
    """Records the calls load_csv makes on the outside register class."""

    def __init__(self):
        self.log = []
        calls = self

        class RecordingRegister(eye.register.Register):
            def __init__(self, address, mask, index=0):
                calls.log.append(("Register", self, address, mask, index))
                super().__init__(address, mask, index)

            def add_bits(self, address, mask, index):
                calls.log.append(("add_bits", self, address, mask, index))
                super().add_bits(address, mask, index)

            def options(self, **kw):
                calls.log.append(("options", self, kw))
                super().options(**kw)

        self.cls = RecordingRegister

    def named(self, reg_dict):
        """The log with each register object replaced by its name in reg_dict."""
        names = {id(r): k for k, r in reg_dict.items()}
        return [(c[0], names.get(id(c[1]), "?")) + tuple(c[2:]) for c in self.log]


def empty_map(csrmap_mod, **kw):
    """A CsrMap without the built-in registers."""
    c = csrmap_mod.CsrMap(**kw)
    c.reg_dict = {}
    c.reg_dict_m = {}
    return c


def bound_map():
    """A CsrMap with the built-in map, bound to a new simulated board."""
    board = eyeboard.Board()
    c = csrmap.CsrMap()
    c.bind(board)
    return c, board
