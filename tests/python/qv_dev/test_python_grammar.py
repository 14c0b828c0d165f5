"""The built-in python grammar: the shape of its trees (Python's precedence
and associativity, every identifier, number and string kept), the soft
keywords, and a table of programs that Python refuses with a SyntaxError,
which the grammar refuses with a parse error."""
import ast
import pathlib
import random
import warnings

import pytest
from python_grammar import parse_request, tokenize_values, tree_values
from qv_dev_client import QV_DEV

pytestmark = pytest.mark.skipif(not QV_DEV, reason="QV_DEV is not set")


def t(name, *children):
    return [name, list(children)]


def var(name):
    return t("var", ["NAME", name])


def num(text):
    return ["DEC_NUMBER", text]


def op(type_name, text):
    return [type_name, text]


class AnonymousToken(list):
    """An expected token of an unnamed terminal: its number depends on the
    grammar's order of literals, so only the text is compared."""

    def __eq__(self, other):
        return isinstance(other, list) and len(other) == 2 and other[0].startswith("__ANON_") and other[1] == self[1]

    __hash__ = None


def anon(text):
    return AnonymousToken(["__ANON_", text])


def expr_of(dev, source):
    """The tree of the one expression statement in `source`."""
    answer = dev(parse_request(source))
    assert "tree" in answer, answer
    root = answer["tree"]
    assert root[0] == "file_input" and len(root[1]) == 1, root
    stmt = root[1][0]
    assert stmt[0] == "expr_stmt", stmt
    return stmt[1][0]


@pytest.mark.parametrize(
    "source, tree",
    [
        # Binary operators nest to the left, `**` to the right.
        ("a - b - c", t("arith_expr", t("arith_expr", var("a"), op("MINUS", "-"), var("b")), op("MINUS", "-"),
                        var("c"))),
        ("a - b * c", t("arith_expr", var("a"), op("MINUS", "-"), t("term", var("b"), op("STAR", "*"), var("c")))),
        ("a ** b ** c", t("power", var("a"), t("power", var("b"), var("c")))),
        ("-a ** b", t("factor", op("MINUS", "-"), t("power", var("a"), var("b")))),
        ("a ** -b", t("power", var("a"), t("factor", op("MINUS", "-"), var("b")))),
        ("a | b ^ c & d << e", t("or_expr", var("a"), t("xor_expr", var("b"), t("and_expr", var("c"), t(
            "shift_expr", var("d"), anon("<<"), var("e")))))),
        # `not` binds looser than a comparison; comparisons chain flat.
        ("not a == b", t("not_test", t("comparison", var("a"), t("comp_op", anon("==")), var("b")))),
        ("a < b is not c", t("comparison", var("a"), t("comp_op", op("LESSTHAN", "<")), var("b"),
                             t("comp_op", op("IS", "is"), op("NOT", "not")), var("c"))),
        ("a not in b", t("comparison", var("a"), t("comp_op", op("NOT", "not"), op("IN", "in")), var("b"))),
        ("a or b and not c", t("or_test", var("a"), t("and_test", var("b"), t("not_test", var("c"))))),
        ("a or b or c", t("or_test", var("a"), var("b"), var("c"))),
        # The conditional expression is right-associative; lambda takes all.
        ("x if c else y if d else z", t("test", var("x"), var("c"), t("test", var("y"), var("d"), var("z")))),
        ("lambda: x if c else y", t("lambdef", None, t("test", var("x"), var("c"), var("y")))),
        ("lambda a, *b, c=1, **d: a", t("lambdef", t("lambda_params", ["NAME", "a"], t(
            "lambda_starparams", ["NAME", "b"], t("lambda_paramvalue", ["NAME", "c"], num("1")),
            t("lambda_kwparams", ["NAME", "d"]))), var("a"))),
        ("*a, b", t("tuple", t("star_expr", var("a")), var("b"))),
        ("f(*a, k=1, **b)", t("funccall", var("f"), t("arguments", t("stararg", var("a")), t(
            "starargs", t("argvalue", ["NAME", "k"], num("1")), t("kwargs", var("b")))))),
        ("a.b[c](d)", t("funccall", t("getitem", t("getattr", var("a"), ["NAME", "b"]), var("c")),
                        t("arguments", var("d")))),
        ("a[1:2, ::3]", t("getitem", var("a"), t("subscriptlist", t("slice", num("1"), num("2"), None),
                                                 t("slice", None, None, t("sliceop", num("3")))))),
        ("await x ** 2", t("power", t("await_expr", ["AWAIT", "await"], var("x")), num("2"))),
        ("(x := 1)", t("assign_expr", ["NAME", "x"], num("1"))),
        ("[x for x in y if x]", t("list_comprehension", t("comprehension", var("x"), t("comp_fors", t(
            "comp_for", None, var("x"), var("y"), t("comp_if", var("x"))))))),
        ("{**a, 'k': 1}", t("dict", var("a"), t("key_value", ["STRING", "'k'"], num("1")))),
        # f-strings and implicit concatenation are strings.
        ("f'{x!r}' 'y' b'''z'''", t("string_concat", ["STRING", "f'{x!r}'"], ["STRING", "'y'"],
                                    ["LONG_STRING", "b'''z'''"])),
        ("0x_1F + 1_000.5e-3j", t("arith_expr", ["HEX_NUMBER", "0x_1F"], op("PLUS", "+"),
                                  ["IMAG_NUMBER", "1_000.5e-3j"])),
        ("...", t("ellipsis")),
    ],
)
def test_expression_trees(dev, source, tree):
    assert expr_of(dev, source) == tree


# Operator precedence and associativity against Python's own parser: random
# expressions over every operator level, with random parentheses, are read
# into one prefix form from the tree and from `ast`.
BINARY_TREE_NODES = {"arith_expr", "term", "shift_expr"}
BITWISE = {"and_expr": "&", "xor_expr": "^", "or_expr": "|"}
AST_OPERATORS = {
    ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.MatMult: "@", ast.Div: "/", ast.Mod: "%", ast.FloorDiv: "//",
    ast.LShift: "<<", ast.RShift: ">>", ast.BitAnd: "&", ast.BitXor: "^", ast.BitOr: "|", ast.Pow: "**",
    ast.UAdd: "+", ast.USub: "-", ast.Invert: "~", ast.Not: "not", ast.And: "and", ast.Or: "or",
    ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.In: "in",
    ast.NotIn: "not in", ast.Is: "is", ast.IsNot: "is not",
}


def tree_prefix(value):
    """The prefix form of an expression tree of the grammar."""
    name, children = value
    if not isinstance(children, list):
        return children
    if name == "var":
        return children[0][1]
    parts = [tree_prefix(c) if isinstance(c[1], list) else c[1] for c in children]
    if name in BINARY_TREE_NODES:
        return f"({parts[1]} {parts[0]} {parts[2]})"
    if name in BITWISE:
        return f"({BITWISE[name]} {parts[0]} {parts[1]})"
    if name == "power":
        return f"(** {parts[0]} {parts[1]})"
    if name == "factor":
        return f"(u{parts[0]} {parts[1]})"
    if name == "comp_op":
        return " ".join(parts)
    if name == "comparison":
        return f"(cmp {' '.join(parts)})"
    if name in ("not_test", "and_test", "or_test"):
        return f"({name[:-5]} {' '.join(parts)})"
    if name == "test":
        return f"(if {parts[1]} {parts[0]} {parts[2]})"
    raise AssertionError(f"unexpected node {name}")


def ast_prefix(node):
    """The same prefix form of a Python `ast` expression."""
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Constant):
        return repr(node.value)
    if isinstance(node, ast.BinOp):
        return f"({AST_OPERATORS[type(node.op)]} {ast_prefix(node.left)} {ast_prefix(node.right)})"
    if isinstance(node, ast.UnaryOp):
        op = AST_OPERATORS[type(node.op)]
        return f"(not {ast_prefix(node.operand)})" if op == "not" else f"(u{op} {ast_prefix(node.operand)})"
    if isinstance(node, ast.BoolOp):
        return f"({AST_OPERATORS[type(node.op)]} {' '.join(ast_prefix(v) for v in node.values)})"
    if isinstance(node, ast.Compare):
        parts = [ast_prefix(node.left)]
        for op, right in zip(node.ops, node.comparators, strict=False):
            parts += [AST_OPERATORS[type(op)], ast_prefix(right)]
        return f"(cmp {' '.join(parts)})"
    if isinstance(node, ast.IfExp):
        return f"(if {ast_prefix(node.test)} {ast_prefix(node.body)} {ast_prefix(node.orelse)})"
    raise AssertionError(f"unexpected node {type(node).__name__}")


BINARY_OPERATORS = ["**", "*", "@", "/", "%", "//", "+", "-", "<<", ">>", "&", "^", "|", "<", ">", "==", ">=", "<=",
                    "!=", "in", "not in", "is", "is not", "and", "or"]


def random_expression(rng, depth):
    roll = rng.random()
    if depth == 0 or roll < 0.15:
        return rng.choice(["a", "b", "c", "d", "1", "2"])
    if roll < 0.25:
        return f"{rng.choice(['-', '+', '~', 'not '])}{random_expression(rng, depth - 1)}"
    if roll < 0.32:
        return f"{random_expression(rng, depth - 1)} if {random_expression(rng, depth - 1)} else {random_expression(rng, depth - 1)}"
    if roll < 0.40:
        return f"({random_expression(rng, depth - 1)})"
    return f"{random_expression(rng, depth - 1)} {rng.choice(BINARY_OPERATORS)} {random_expression(rng, depth - 1)}"


def test_precedence_and_associativity_match_python(dev):
    rng = random.Random(18)
    sources = []
    while len(sources) < 400:
        source = random_expression(rng, 4)
        try:
            ast.parse(source, mode="eval")
        except SyntaxError:
            continue  # `not` after a binary operator, which Python refuses too
        sources.append(source)
    answer = dev(parse_request("\n".join(sources)))
    assert "tree" in answer, answer
    statements = answer["tree"][1]
    assert len(statements) == len(sources)
    for source, stmt in zip(sources, statements, strict=False):
        assert stmt[0] == "expr_stmt"
        assert tree_prefix(stmt[1][0]) == ast_prefix(ast.parse(source, mode="eval").body), source


def test_statement_trees(dev):
    source = "@d\n@e.f(1)\ndef g(a, /, b: int = 2, *, c, **k) -> T:\n    return a\n"
    answer = dev(parse_request(source))
    decorated = answer["tree"][1][0]
    assert decorated == t(
        "decorated",
        t("decorators", t("decorator", var("d")), t("decorator", t("funccall", t("getattr", var("e"), [
            "NAME", "f"]), t("arguments", num("1"))))),
        t("funcdef", ["NAME", "g"], t("parameters", ["NAME", "a"], ["SLASH", "/"], t(
            "paramvalue", t("typedparam", ["NAME", "b"], var("int")), num("2")), t(
            "starparams", t("starguard"), t("poststarparams", ["NAME", "c"], t("kwparams", ["NAME", "k"])))),
          var("T"), t("suite", t("return_stmt", var("a")))))


@pytest.mark.parametrize(
    "source",
    [
        "x = 1\nif x:\n    pass\nelif y:\n    pass\nelse:\n    y = 2\n",
        "for a, *b in c, d:\n    continue\nelse:\n    break\n",
        "try:\n    pass\nexcept* (A, B) as e:\n    raise X from e\nfinally:\n    del a, b[0]\n",
        "with (open(a) as f, open(b) as g,):\n    pass\n",
        "with (p / 'x').open() as f, (a if b else c) as d:\n    pass\n",
        "with (a, b):\n    pass\n",
        "async def f():\n    async with a as b:\n        async for x in y:\n            await z\n",
        "from ... import a\nfrom .b.c import (d as e, f,)\nimport g.h as i, j\nfrom k import *\n",
        "class A(B, metaclass=M):\n    x: int = 1\n    y += yield\n",
        "global a, b\nnonlocal c\nassert x, 'message'\n",
        "x = [\n    1,  # comment\n    2,\n]\n\n  # stray comment\n\f\nif x: y = 1; z = 2;\n",
        "def f(): return \\\n    1\n",
        # Names with combining marks, which the tokenize module splits.
        "\u05e2\u05b4\u05d1\u05e8\u05b4\u05d9\u05ea = x\u0301y\n",
        "match = re.match(p, s)\nmatch.group(1)\nprint(match, case)\ncase = 1\n_ = 2\n",
        ("match command.split():\n"
         "    case [action]:\n        pass\n"
         "    case [Point(x=0, y=0), *rest] | {'k': -1 + 2j, **kw} if rest:\n        pass\n"
         "    case (1 | 2 as n, None, _):\n        pass\n"
         "    case Color.RED | str() | 'a' 'b':\n        pass\n"
         "    case _:\n        match x:\n            case 1:\n                pass\n"),
        "match x, *y:\n    case 1, *z:\n        pass\n",
    ],
)
def test_statements_keep_every_value_in_order(dev, source):
    answer = dev(parse_request(source))
    assert "tree" in answer, answer
    assert tree_values(answer["tree"]) == tokenize_values(source)


def with_item(expr, target=None):
    return t("with_item", expr, target)


# `with` statements whose first context manager begins with `(`: as in
# Python, the parentheses hold a list of items when the colon follows them,
# and an expression otherwise. Each header with its items.
WITH_HEADERS = [
    ("with (a, b):", [with_item(var("a")), with_item(var("b"))]),
    ("with (a as p, c as q):", [with_item(var("a"), var("p")), with_item(var("c"), var("q"))]),
    ("with (a as p,):", [with_item(var("a"), var("p"))]),
    ("with (a):", [with_item(var("a"))]),
    ("with ():", [with_item(t("tuple"))]),
    ("with (a) as p, c:", [with_item(var("a"), var("p")), with_item(var("c"))]),
    ("with (a).b as p, c:", [with_item(t("getattr", var("a"), ["NAME", "b"]), var("p")), with_item(var("c"))]),
    ("with (yield x) as p:", [with_item(t("yield_expr", var("x")), var("p"))]),
    ("with ((a, b)) as p:", [with_item(t("tuple", var("a"), var("b")), var("p"))]),
    # A tuple that no item list can begin: a starred element or an
    # assignment expression first.
    ("with (*a, b) as p:", [with_item(t("tuple", t("star_expr", var("a")), var("b")), var("p"))]),
    ("with (x := 1, b) as p, c:", [with_item(t("tuple", t("assign_expr", ["NAME", "x"], num("1")), var("b")),
                                             var("p")), with_item(var("c"))]),
    ("with x, (c, d) as q:", [with_item(var("x")), with_item(t("tuple", var("c"), var("d")), var("q"))]),
]


@pytest.mark.parametrize("header, items", WITH_HEADERS)
def test_with_items_in_parentheses(dev, header, items):
    source = header + "\n    pass\n"
    (stmt,) = ast.parse(source).body
    assert [item.optional_vars is not None for item in stmt.items] == [item[1][1] is not None for item in items]
    for lexer in ("contextual", "basic"):
        answer = dev(parse_request(source, lexer=lexer))
        assert answer["tree"] == t("file_input", t("with_stmt", t("with_items", *items), t("suite", t("pass_stmt"))))


# What Python reads and the grammar does not: a first context manager that
# begins with a tuple in parentheses whose first element is an expression.
# The comma after that element has to make it an item of its own, as in
# `with (a, b):`, before one token of look-ahead can see what follows the
# parentheses. Each header with the column where the parse stops.
WITH_TUPLES_NOT_READ = [
    ("with (a, b) as p, c as q:", 13),
    ("with (a, b) as p:", 13),
    ("with (a, b) as p, (c, d) as q:", 13),
    ("with (a, b), c:", 12),
    ("with (a,) as p:", 11),
    ("with (a, b).c as p:", 12),
    ("with (a, *b):", 10),
]


@pytest.mark.parametrize("header, column", WITH_TUPLES_NOT_READ)
def test_a_tuple_that_begins_the_first_context_manager_is_not_read(dev, header, column):
    source = header + "\n    pass\n"
    compile(source, "<case>", "exec", dont_inherit=True)
    for lexer in ("contextual", "basic"):
        answer = dev(parse_request(source, lexer=lexer))
        assert answer["kind"] == "unexpected_token", answer
        assert (answer["payload"]["line"], answer["payload"]["column"]) == (1, column), answer


def test_eval_and_single_input(dev):
    assert dev(parse_request("a, b\n", start="eval_input"))["tree"] == t("eval_input", t("tuple", var("a"), var("b")))
    assert dev(parse_request("if x:\n    y\n\n", start="single_input"))["tree"][0] == "single_input"


# Programs that Python refuses with a SyntaxError, by the language
# reference's rules; each must be a parse error here too. A keyword where the
# parser can only take a name is reserved by the basic lexer; the contextual
# lexer reads it as that name (the rows marked BASIC).
BOTH = ("contextual", "basic")
BASIC = ("basic",)
REFUSED = [
    ("unclosed bracket", "x = (1, 2\n", BOTH),
    ("unopened bracket", "x = 1)\n", BOTH),
    ("mismatched brackets", "x = [1, 2)\n", BOTH),
    ("dedent to no open level", "if x:\n    y = 1\n  z = 2\n", BOTH),
    ("unexpected indent", "x = 1\n    y = 2\n", BOTH),
    ("missing indent", "def f():\nreturn 1\n", BOTH),
    ("def without a body", "def f():\n", BOTH),
    ("def without a colon", "def f()\n    pass\n", BOTH),
    ("else without if", "else:\n    pass\n", BOTH),
    ("elif without if", "elif x:\n    pass\n", BOTH),
    ("except without try", "except E:\n    pass\n", BOTH),
    ("try without except or finally", "try:\n    pass\nx = 1\n", BOTH),
    ("keyword as an assignment target", "class = 1\n", BOTH),
    ("keyword as a loop target", "for in in x:\n    pass\n", BASIC),
    ("keyword as a value", "x = class\n", BASIC),
    ("keyword as a function name", "def if():\n    pass\n", BASIC),
    ("keyword as an attribute", "x.for = 1\n", BASIC),
    ("keyword as a module", "import def\n", BASIC),
    ("keyword as a parameter", "def f(pass):\n    pass\n", BASIC),
    ("yield as a lambda body", "lambda: yield\n", BASIC),
    ("two expressions", "a b\n", BOTH),
    ("print statement", "print 'hello'\n", BOTH),
    ("doubled assignment operator", "x = = 1\n", BOTH),
    ("dangling operator", "x = 1 +\n", BOTH),
    ("conditional without else", "x = a if b\n", BOTH),
    ("bare walrus statement", "x := 1\n", BOTH),
    ("walrus on an attribute", "(a.b := 1)\n", BOTH),
    ("positional after keyword argument", "f(a=1, b)\n", BOTH),
    ("star after double star", "f(**k, *a)\n", BOTH),
    ("unparenthesized generator argument", "f(x for x in y, 1)\n", BOTH),
    ("decorator without a definition", "@d\nx = 1\n", BOTH),
    ("while without a colon", "while True\n    pass\n", BOTH),
    ("for without an iterable", "for x in :\n    pass\n", BOTH),
    ("with target missing", "with a as:\n    pass\n", BOTH),
    ("with items without a colon", "with (a, b) as p, c as q\n    pass\n", BOTH),
    ("parenthesized with items without a colon", "with (a as p, c as q)\n    pass\n", BOTH),
    ("parenthesized with items with a target", "with (a as p, c as q) as r:\n    pass\n", BOTH),
    ("parenthesized with item with a target", "with (a as p) as q:\n    pass\n", BOTH),
    ("with target inside a tuple", "with (a, b as c) as d:\n    pass\n", BOTH),
    ("starred with item", "with (*a) as p:\n    pass\n", BOTH),
    ("empty subscript", "a[]\n", BOTH),
    ("dict and set items mixed", "{1: 2, 3}\n", BOTH),
    ("octal without 0o", "x = 0777\n", BOTH),
    ("doubled underscore in a number", "x = 1__000\n", BOTH),
    ("unterminated string", "s = 'abc\n", BOTH),
    ("unterminated long string", 's = """abc\n', BOTH),
    ("unterminated long string before a quote", 's = """abc"\n', BOTH),
    ("unterminated long string before two strings", "s = b'''abc' 'd'\n", BOTH),
    ("carriage return inside a string", "s = 'a\rb'\n", BOTH),
    ("raw string ending in a backslash", 's = r"\\"\n', BOTH),
    ("unknown character", "x = $y\n", BOTH),
    ("trailing comma in global", "global a,\n", BOTH),
    ("case outside match", "case 1:\n    pass\n", BOTH),
    ("statement in a match body", "match x:\n    pass\n", BOTH),
    ("star pattern alone", "match x:\n    case *a:\n        pass\n", BOTH),
    ("plus in a literal pattern", "match x:\n    case +1:\n        pass\n", BOTH),
    ("import alias on a dotted target", "import a.b as c.d\n", BOTH),
]


@pytest.mark.parametrize("source, lexers", [(s, lx) for _, s, lx in REFUSED], ids=[name for name, _, _ in REFUSED])
def test_programs_python_refuses_are_parse_errors(dev, source, lexers):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(SyntaxError):
            compile(source, "<case>", "exec", dont_inherit=True)
    for lexer in lexers:
        answer = dev(parse_request(source, lexer=lexer))
        assert "tree" not in answer, lexer
        assert answer["kind"] in ("unexpected_token", "unexpected_characters", "unexpected_eof", "postlex"), answer


def test_the_contextual_lexer_reads_a_keyword_as_a_name_where_only_a_name_fits(dev):
    answer = dev(parse_request("x.for = 1\n"))
    assert answer["tree"] == t("file_input", t("assign", t("getattr", var("x"), ["NAME", "for"]), num("1")))


def test_the_built_in_grammars_serve_python(dev):
    grammar = '%import python.test\n%ignore " "\nstart: test\n'
    answer = dev({"op": "parse_grammar", "grammar": grammar, "options": {"start": ["start"]}, "text": "a - b - c"})
    assert answer["tree"] == t("start", t("python__arith_expr", t("python__arith_expr", t(
        "python__var", ["python__NAME", "a"]), op("MINUS", "-"), t("python__var", ["python__NAME", "b"])),
        op("MINUS", "-"), t("python__var", ["python__NAME", "c"])))


def test_the_example_grammar_parses_python_from_python(dev):
    """examples/python.tolm imports the built-in grammar: from Python, with
    the Python indenter, it gives the grammar's own tree, each imported name
    qualified with the module's prefix."""
    from quenvik._native import Tolm
    from quenvik.postlex import PythonIndenter

    def plain(value):
        if value is None:
            return None
        if isinstance(value, tuple):
            return [value[1].removeprefix("python__"), [plain(c) for c in value[3]]]
        return [value.type.removeprefix("python__"), str(value)]

    source = ("@cache\nasync def f(a, *, b=-1):\n    if a ** 2 >= b:  # comment\n"
              "        return [x async for x in a]\n    match a:\n        case [1, *_]:\n            pass\n")
    grammar = (pathlib.Path(__file__).resolve().parents[3] / "examples" / "python.tolm").read_text()
    tree = Tolm(grammar, start="file_input", postlex=PythonIndenter()).parse(source).build_eager()
    assert plain(tree) == dev(parse_request(source))["tree"]
