"""Registers and bit fields over the 16-bit words of a board (module eye.register).

A `Register` covers the bits of one or several word pieces. Each piece is
(address, mask, index): the set bits of `mask` in the word at `address`, from
the lowest upward, carry the register's value bits `index`, `index` + 1, ...
A register reads and writes its words through the register file it is bound to
(`bind(regfile)`): regfile.readreg(address) and regfile.writereg(address, word).
Writing a piece that does not cover the whole word reads the word first and
keeps its other bits. A register carries at most REGISTER_BITS (1024) bits:
value bits and mask bits beyond them are refused with ValueError.

Options (`options(rd_op=..., wr_op=..., type=...)`) set a read translation and
a write translation, expressions in `value` evaluated by a small evaluator
(numbers, arithmetic, bit operations, comparisons, conditional expressions and
int/abs/round/min/max), and a value type: "STEP(start,stop,step)" or
"ENUM('label' : value, ...)".
"""

import ast
import operator

__all__ = ["Register", "BoardError"]

WORD_MASK = 0xFFFF

# The widest register: its value bits are numbered 0 to REGISTER_BITS - 1, and
# a mask reaches no higher word bit. A value is never shifted further than
# this (translations refuse larger shifts), so a piece beyond it could only
# make reads build numbers of any size and writes store nothing.
REGISTER_BITS = 1024


class BoardError(Exception):
    """A register access that cannot reach a board."""


def _index(value, what):
    value = operator.index(value)
    if value < 0:
        raise ValueError("%s must not be negative: %d" % (what, value))
    return value


def _popcount(mask):
    return bin(mask).count("1")


def _piece(address, mask, index):
    """Checks one piece (address, mask, index) and returns it."""
    address = _index(address, "address")
    mask = _index(mask, "mask")
    index = _index(index, "index")
    if mask.bit_length() > REGISTER_BITS:
        raise ValueError("mask 0x%x reaches beyond the %d bits a register can carry" % (mask, REGISTER_BITS))
    top = index + max(_popcount(mask), 1) - 1
    if top >= REGISTER_BITS:
        raise ValueError("register bit %d is beyond the %d bits a register can carry" % (top, REGISTER_BITS))
    return address, mask, index


def _extract(word, mask):
    """The bits of word under mask, packed from bit 0 upward."""
    if not mask:
        return 0
    shift = (mask & -mask).bit_length() - 1
    run = mask >> shift
    if not run & (run + 1):
        return (word & mask) >> shift
    value, out_bit, bit = 0, 0, 0
    while mask >> bit:
        if (mask >> bit) & 1:
            value |= ((word >> bit) & 1) << out_bit
            out_bit += 1
        bit += 1
    return value


def _deposit(bits, mask):
    """Places the low bits of `bits` at the set bits of mask, from bit 0 upward."""
    if not mask:
        return 0
    shift = (mask & -mask).bit_length() - 1
    run = mask >> shift
    if not run & (run + 1):
        return (bits << shift) & mask
    word, in_bit, bit = 0, 0, 0
    while mask >> bit:
        if (mask >> bit) & 1:
            word |= ((bits >> in_bit) & 1) << bit
            in_bit += 1
        bit += 1
    return word


# --- translation expressions ------------------------------------------------

_MAX_RESULT_BITS = 1 << 16


def _pow(a, b):
    if isinstance(b, int) and abs(b) > 256:
        raise ValueError("exponent too large in register translation")
    # Nested powers grow without bound ((v**256)**256...): refuse results that
    # would not fit a sane number of bits before computing them.
    if isinstance(a, int) and isinstance(b, int) and b > 0 and a.bit_length() * b > _MAX_RESULT_BITS:
        raise ValueError("result too large in register translation")
    return a ** b


def _lshift(a, b):
    if b > REGISTER_BITS:
        raise ValueError("shift too large in register translation")
    return a << b


_BINOPS = {
    ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
    ast.Div: operator.truediv, ast.FloorDiv: operator.floordiv, ast.Mod: operator.mod,
    ast.Pow: _pow, ast.LShift: _lshift, ast.RShift: operator.rshift,
    ast.BitAnd: operator.and_, ast.BitOr: operator.or_, ast.BitXor: operator.xor,
}
_UNARY = {ast.USub: operator.neg, ast.UAdd: operator.pos, ast.Invert: operator.invert,
          ast.Not: operator.not_}
_COMPARE = {ast.Eq: operator.eq, ast.NotEq: operator.ne, ast.Lt: operator.lt,
            ast.LtE: operator.le, ast.Gt: operator.gt, ast.GtE: operator.ge}
_FUNCS = {"int": int, "abs": abs, "round": round, "min": min, "max": max}
_compiled = {}


def _check(node):
    if isinstance(node, ast.Expression):
        _check(node.body)
    elif isinstance(node, ast.BinOp) and type(node.op) in _BINOPS:
        _check(node.left)
        _check(node.right)
    elif isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
        _check(node.operand)
    elif isinstance(node, ast.BoolOp):
        for v in node.values:
            _check(v)
    elif isinstance(node, ast.Compare) and all(type(op) in _COMPARE for op in node.ops):
        _check(node.left)
        for c in node.comparators:
            _check(c)
    elif isinstance(node, ast.IfExp):
        _check(node.test)
        _check(node.body)
        _check(node.orelse)
    elif isinstance(node, ast.Constant) and type(node.value) in (int, float, bool):
        pass
    elif isinstance(node, ast.Name) and node.id == "value":
        pass
    elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in _FUNCS
          and not node.keywords):
        for a in node.args:
            _check(a)
    else:
        raise ValueError("unsupported element in register translation: %s" % ast.dump(node))


def _compile(text):
    tree = _compiled.get(text)
    if tree is None:
        if not isinstance(text, str):
            raise TypeError("a register translation must be a str, not %s" % type(text).__name__)
        try:
            tree = ast.parse(text.strip(), mode="eval")
        except SyntaxError as e:
            raise ValueError("register translation %r is no expression: %s" % (text, e.msg)) from None
        _check(tree)
        _compiled[text] = tree
    return tree


def _eval(node, value):
    if isinstance(node, ast.Expression):
        return _eval(node.body, value)
    if isinstance(node, ast.BinOp):
        return _BINOPS[type(node.op)](_eval(node.left, value), _eval(node.right, value))
    if isinstance(node, ast.UnaryOp):
        return _UNARY[type(node.op)](_eval(node.operand, value))
    if isinstance(node, ast.BoolOp):
        result = None
        for v in node.values:
            result = _eval(v, value)
            if isinstance(node.op, ast.And) and not result:
                return result
            if isinstance(node.op, ast.Or) and result:
                return result
        return result
    if isinstance(node, ast.Compare):
        left = _eval(node.left, value)
        for op, comp in zip(node.ops, node.comparators):
            right = _eval(comp, value)
            if not _COMPARE[type(op)](left, right):
                return False
            left = right
        return True
    if isinstance(node, ast.IfExp):
        return _eval(node.body, value) if _eval(node.test, value) else _eval(node.orelse, value)
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Name):
        return value
    return _FUNCS[node.func.id](*[_eval(a, value) for a in node.args])


def _translate(text, value):
    return int(_eval(_compile(text), value))


def _parse_type(text):
    s = text.strip()
    head, sep, rest = s.partition("(")
    head = head.strip()
    if not sep or not rest.rstrip().endswith(")"):
        raise ValueError("register type %r is neither STEP(...) nor ENUM(...)" % text)
    inner = rest.rstrip()[:-1]
    if head == "STEP":
        items = [p.strip() for p in inner.split(",")]
        if len(items) != 3 or not all(items):
            raise ValueError("register type %r needs STEP(start,stop,step)" % text)
        for item in items:
            int(item, 0)
        return "STEP", tuple(items)
    if head == "ENUM":
        try:
            table = ast.literal_eval("{" + inner + "}")
        except (SyntaxError, ValueError):
            raise ValueError("register type %r needs ENUM('label' : value, ...)" % text) from None
        if not isinstance(table, dict) or not all(isinstance(v, int) for v in table.values()):
            raise ValueError("register type %r needs ENUM('label' : value, ...)" % text)
        return "ENUM", table
    raise ValueError("register type %r is neither STEP(...) nor ENUM(...)" % text)


class Register(object):
    """One register or bit field over one or several word pieces."""

    def __init__(self, address, mask, index=0, rd_op=None, wr_op=None, type=None):
        address, mask, index = _piece(address, mask, index)
        self.address = address
        self.mask = mask
        self.rstruct = [(address, mask, index)]
        self.regfile = None
        # Exported register dictionaries name the options in the constructor.
        if rd_op is not None or wr_op is not None or type is not None:
            self.options(rd_op=rd_op, wr_op=wr_op, type=type)

    def add_bits(self, address, mask, index):
        """Adds the bits of mask at address, carrying register bits from index up."""
        self.rstruct.append(_piece(address, mask, index))

    def options(self, rd_op=None, wr_op=None, type=None):
        """Sets the read translation, the write translation and/or the value type."""
        if rd_op is not None:
            _compile(rd_op)
            self.rd_op = rd_op
        if wr_op is not None:
            _compile(wr_op)
            self.wr_op = wr_op
        if type is not None:
            kind, data = _parse_type(type)
            self.type_of_reg = kind
            if kind == "STEP":
                self.step = data
            else:
                self.enum = data

    def bind(self, regfile):
        """From now on reads and writes go through regfile.readreg / regfile.writereg."""
        self.regfile = regfile

    # -- values --------------------------------------------------------------

    def _bound(self):
        regfile = self.regfile
        if regfile is None:
            raise BoardError("Not binded to board")
        return regfile

    def _number(self, value):
        if isinstance(value, str):
            text = value.strip()
            enum = self.__dict__.get("enum")
            if enum is not None and text in enum:
                return enum[text]
            try:
                return int(text, 0)
            except ValueError:
                try:
                    return int(text, 10)
                except ValueError:
                    raise ValueError("register value %r is not a number" % value) from None
        return int(value)

    def raw_read(self):
        """The untranslated value, read from the board words."""
        regfile = self._bound()
        rstruct = self.rstruct
        if len(rstruct) == 1:
            address, mask, index = rstruct[0]
            return _extract(int(regfile.readreg(address)), mask) << index
        value, words = 0, {}
        for address, mask, index in rstruct:
            if address not in words:
                words[address] = int(regfile.readreg(address))
            value |= _extract(words[address], mask) << index
        return value

    def read(self):
        """The value through the read translation."""
        value = self.raw_read()
        rd_op = self.__dict__.get("rd_op")
        return value if rd_op is None else _translate(rd_op, value)

    def raw_write(self, value):
        """Writes the value (an int or its text) untranslated."""
        value = self._number(value)
        regfile = self._bound()
        for address, mask, index in self.rstruct:
            bits = _deposit(value >> index, mask)
            if mask & WORD_MASK == WORD_MASK:
                word = bits
            else:
                word = (int(regfile.readreg(address)) & ~mask) | bits
            regfile.writereg(address, word)

    def write(self, value):
        """Writes the value (an int, its text or an ENUM label) through the write translation."""
        value = self._number(value)
        wr_op = self.__dict__.get("wr_op")
        if wr_op is not None:
            value = _translate(wr_op, value)
        self.raw_write(value)

    def __call__(self, *value):
        """reg() reads (translated), reg(value) writes (translated)."""
        if not value:
            return self.read()
        if len(value) != 1:
            raise TypeError("a register takes at most one value (%d given)" % len(value))
        self.write(value[0])

    def __int__(self):
        return int(self.read())

    def __repr__(self):
        return "Register(0x%x, 0x%x)" % (self.address, self.mask)
