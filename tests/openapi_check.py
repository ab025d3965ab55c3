#!/usr/bin/python3
"""Holds the API description doc/openapi.yaml true to the service.

    openapi_check.py DOCUMENT             checks the document alone
    openapi_check.py DOCUMENT ANSWERS...  checks the document, then every answer in the answer logs
                                          (JSON lines written by the test client, tests/answer_log.cpp)

The document must be well-formed OpenAPI 3.1 as far as this project uses it, every $ref in it must
resolve, and every schema in it must be valid JSON Schema 2020-12.

Each answer is matched to what the document says about its request: the operation for its method and
path. The router's own answers go through the operations too: a redirect of an unclean path through the
operation of its clean form, a 405 through an operation of the same path; only those that reach no
operation at all (an unknown path, the target *) are taken from x-router-answers. Its status must be
listed there, and its Content-Type, documented headers and body must fit the response. After all answers, every member that a
response schema documents must have come in some answer, in each of its types when it has several, and
so must every error code. Then the check plants drifts in copies of the document and of the answers and
fails unless each is caught.

Two rules decide what the document need not describe:
- An answer that the document does not describe for its request, and that has the form of the HTTP
  server's own refusal of a malformed request (400, 414, 431 or 505, no body, no Content-Type,
  Connection: close), is counted and left out. Fault tests send such requests on purpose.
- An answer whose request line the client could not name (it was never sent through the client, or not
  as a request line) must fit that refusal form or some answer that the document describes.
"""

import copy
import json
import re
import sys
import urllib.parse
import warnings

import yaml

sys.dont_write_bytecode = True  # the module beside this one is imported from the source tree
# Debian's python3-jsonschema has the resolver below; later releases keep it with a warning.
warnings.filterwarnings("ignore", category=DeprecationWarning)
from jsonschema import Draft202012Validator, RefResolver  # noqa: E402

from openapi_document import METHODS, ROUTER_ORDER, Problems, check_document, deref, pointer_get  # noqa: E402

REFUSAL_STATUSES = {400, 414, 431, 505}
# Error codes that an answer log may lack, and why.
UNSEEN_CODES_ALLOWED = {
    "permission_denied": "needs a refusal by file permissions, which root never gets; the run as an "
                         "unprivileged user brings it where that run happens",
}

# ------------------------------------------------------------------------------------------------------
# Which answers the document allows for a request.


def is_clean(path):
    elements = path.split("/")[1:]
    if elements and elements[-1] == "":
        elements = elements[:-1]  # a trailing slash alone keeps a path clean
    return all(e not in ("", ".", "..") for e in elements)


def clean_path(path):
    """Returns the path as the router cleans it: "." and ".." resolved in the text, doubled slashes
    collapsed, a trailing slash kept."""
    parts = []
    for e in path.split("/")[1:]:
        if e in ("", "."):
            continue
        if e == "..":
            if parts:
                parts.pop()
            continue
        parts.append(e)
    out = "/" + "/".join(parts)
    return out + "/" if path.endswith("/") and out != "/" else out


def find_operation(doc, method, path):
    """Returns the operation that serves method on the (decoded) path, or None."""
    item = doc["paths"].get(path)
    if item is None or method.lower() not in METHODS:
        return None
    op = item.get(method.lower())
    if op is None and method == "HEAD":
        op = item.get("get")
    return op


def allowed_responses(doc, method, target):
    """Returns ({status: response}, label, document path or None) for a request, in the router's order.
    The label names the operation that documents the answers, where one does."""
    router = doc["x-router-answers"]
    def answer(key):
        return {router[key]["status"]: router[key]["response"]}

    if method == "OPTIONS" and target == "*":
        return answer("options-asterisk"), "OPTIONS *", None
    allowed = answer("forbidden")
    if target == "*":
        allowed.update(answer("asterisk-target"))
        return allowed, method + " *", None
    if re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://", target):
        # The absolute form names the same resource as the path that follows the authority.
        rest = target.split("://", 1)[1]
        target = rest[rest.find("/"):] if "/" in rest else "/"
    path = target.split("?", 1)[0]
    if not is_clean(path):
        # The redirect does not depend on a route; a client meets it on the operation of the clean path.
        cleaned = urllib.parse.unquote(clean_path(path), errors="surrogateescape")
        op = find_operation(doc, method, cleaned)
        if op is None:
            allowed.update(answer("unclean-path"))
            return allowed, method + " (unclean path)", None
        allowed.update({s: r for s, r in op["responses"].items() if s == "307"})
        return allowed, operation_label(doc, cleaned, op), None
    decoded = urllib.parse.unquote(path, errors="surrogateescape")
    item = doc["paths"].get(decoded)
    if item is None:
        allowed.update(answer("unknown-path"))
        return allowed, method + " (unknown path)", None
    op = find_operation(doc, method, decoded)
    if op is not None:
        return dict(op["responses"]), operation_label(doc, decoded, op), decoded
    # Another method: the path's operations document the router's 405.
    for m in METHODS:
        if m in item and "405" in item[m]["responses"]:
            allowed["405"] = item[m]["responses"]["405"]
            return allowed, m.upper() + " " + decoded, decoded
    return allowed, method + " " + decoded + " (other method)", decoded


def operation_label(doc, path, op):
    for m in METHODS:
        if doc["paths"][path].get(m) is op:
            return m.upper() + " " + path
    raise KeyError(path)


def allow_header(doc, path):
    methods = {m.upper() for m in METHODS if m in doc["paths"][path]}
    if "GET" in methods:
        methods.add("HEAD")
    return ", ".join(sorted(methods))


def is_refusal(answer):
    return (answer["status"] in REFUSAL_STATUSES and answer["body"] == b"" and header(answer, "Content-Type") is None
            and (header(answer, "Connection") or "").lower() == "close")


def header(answer, name):
    for k, v in answer["headers"]:
        if k.lower() == name.lower():
            return v
    return None


# ------------------------------------------------------------------------------------------------------
# One answer against one documented response.


class Checker:
    def __init__(self, doc):
        self.doc = doc
        self.resolver = RefResolver(base_uri="", referrer=doc)
        self.validators = {}
        self.seen_members = set()   # (schema location, member)
        self.seen_types = set()     # (schema location, member, JSON type)
        self.seen_codes = set()
        self.seen_statuses = {}     # label of the documented answer -> count

    def validator(self, location, schema):
        key = location or json.dumps(schema, sort_keys=True)
        if key not in self.validators:
            self.validators[key] = Draft202012Validator(schema, resolver=self.resolver)
        return self.validators[key]

    def members(self, schema, location):
        """Returns [(member, its schema, location of the schema that declares it)] in declared order."""
        out, seen = [], set()
        stack = [(schema, location)]
        while stack:
            node, at = stack.pop(0)
            while isinstance(node, dict) and "$ref" in node:
                at = node["$ref"]
                node = pointer_get(self.doc, at)
            if not isinstance(node, dict):
                continue
            for name, sub in node.get("properties", {}).items():
                out.append((name, sub, at))
            for i, part in enumerate(node.get("allOf", [])):
                stack.append((part, "%s/allOf/%d" % (at, i)))
        ordered = []
        for name, sub, at in out:
            if name not in seen:
                seen.add(name)
                ordered.append(name)
        return ordered, out

    def items_schema(self, schema, location):
        while isinstance(schema, dict) and "$ref" in schema:
            location = schema["$ref"]
            schema = pointer_get(self.doc, location)
        if isinstance(schema, dict) and "items" in schema:
            return schema["items"], location + "/items"
        return None, None

    def note(self, value, schema, location, problems, where):
        """Records which documented members the value carries and checks their order."""
        if isinstance(value, dict):
            order, declared = self.members(schema, location)
            present = [k for k in value if k in order]
            if present != [k for k in order if k in value]:
                problems.append("%s: members come as %s, documented order is %s" % (where, list(value), order))
            for name, sub, at in declared:
                if name in value:
                    self.seen_members.add((at, name))
                    self.seen_types.add((at, name, json_type(value[name])))
                    self.note(value[name], sub, at + "/properties/" + name, problems, where + "." + name)
            if "error" in value and isinstance(value["error"], str):
                self.seen_codes.add(value["error"])
        elif isinstance(value, list):
            items, at = self.items_schema(schema, location)
            if items is not None:
                for i, v in enumerate(value):
                    self.note(v, items, at, problems, "%s[%d]" % (where, i))

    def check(self, answer, response, method, doc_path, label):
        """Returns the problems of one answer against one documented response, and counts the
        documented answer (label) as received when there are none."""
        problems = self.check_fit(answer, response, method, doc_path)
        if not problems:
            self.seen_statuses[label] = self.seen_statuses.get(label, 0) + 1
        return problems

    def check_fit(self, answer, response, method, doc_path):
        problems = []
        response = deref(self.doc, response)
        status = answer["status"]
        for name, h in response.get("headers", {}).items():
            h = deref(self.doc, h)
            value = header(answer, name)
            if value is None:
                if h.get("required"):
                    problems.append("header %s is missing" % name)
                continue
            if "schema" in h:
                for err in self.validator(None, h["schema"]).iter_errors(value):
                    problems.append("header %s: %s" % (name, err.message))
        if status == 405 and doc_path is not None:
            allow = allow_header(self.doc, doc_path)
            if header(answer, "Allow") != allow:
                problems.append("Allow is %r, the document lists %r" % (header(answer, "Allow"), allow))
        content = response.get("content", {})
        ctype = header(answer, "Content-Type")
        no_body_expected = method == "HEAD" or answer["head_only"]
        if status == 307 and method not in ("GET", "HEAD"):
            content = {}  # the redirect's link is for GET only, and HEAD gets its Content-Type
        if not content:
            # HEAD shows the headers of the GET answer, Content-Type included, without its body.
            if ctype is not None and method != "HEAD":
                problems.append("Content-Type %s where the document has no body" % ctype)
            if answer["body"]:
                problems.append("a body where the document has none: %r" % answer["body"][:200])
            return problems
        if ctype not in content:
            problems.append("Content-Type %r, the document has %s" % (ctype, sorted(content)))
            return problems
        if no_body_expected:
            if answer["body"]:
                problems.append("a body in the answer to HEAD")
            return problems
        media = content[ctype]
        try:
            text = answer["body"].decode("utf-8")
        except UnicodeDecodeError:
            return problems + ["the body is not UTF-8"]
        if ctype == "application/json":
            if not text.endswith("\n") or text[:-1].strip() != text[:-1]:
                problems.append("the JSON body is not one document followed by one line feed")
            try:
                value = json.loads(text, object_pairs_hook=strict_object)
            except ValueError as e:
                return problems + ["the body is not JSON: %s" % e]
        else:
            value = text
        if "schema" in media:
            location = media["schema"].get("$ref") if isinstance(media["schema"], dict) else None
            for err in self.validator(location, media["schema"]).iter_errors(value):
                problems.append("body%s: %s" % ("".join("[%r]" % p for p in err.absolute_path), err.message))
            if not problems:
                self.note(value, media["schema"], location or "(inline)", problems, "body")
        return problems


def strict_object(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("a member occurs twice")
    return dict(pairs)


def json_type(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    return "array" if isinstance(value, list) else "object"


# ------------------------------------------------------------------------------------------------------
# All answers, and what the document lists that no answer showed.


def documented_answers(doc):
    """Yields (label, status, response) for everything the document describes."""
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                for status, response in item[method]["responses"].items():
                    yield method.upper() + " " + path, status, response
    for key in ROUTER_ORDER:
        yield "router " + key, doc["x-router-answers"][key]["status"], doc["x-router-answers"][key]["response"]


def check_answers(doc, answers, stop_early=False):
    """Returns (problems, checker, counts)."""
    checker = Checker(doc)
    problems = []
    counts = {"checked": 0, "refusals": 0, "unattributed": 0}
    for n, answer in enumerate(answers):
        where = "answer %d (%s, %s)" % (n + 1, answer["test"], answer["request"] or "request line unknown")
        if answer["request"] is None:
            counts["unattributed"] += 1
            if is_refusal(answer):
                counts["refusals"] += 1
                continue
            fits = False
            for label, status, response in documented_answers(doc):
                if status != str(answer["status"]):
                    continue
                if not checker.check(answer, response, "GET", None, label + " " + str(answer["status"])):
                    fits = True
                    break
            if not fits:
                problems.append("%s: status %d fits nothing that the document describes" % (where, answer["status"]))
            continue
        method, _, target = answer["request"].partition(" ")
        allowed, label, doc_path = allowed_responses(doc, method, target)
        status = str(answer["status"])
        if status not in allowed:
            if is_refusal(answer):
                counts["refusals"] += 1
                continue
            problems.append("%s: status %s is not documented for %s (documented: %s)"
                            % (where, status, label, ", ".join(sorted(allowed))))
        else:
            found = checker.check(answer, allowed[status], method, doc_path, label + " " + status)
            if found and is_refusal(answer):
                counts["refusals"] += 1
                continue
            counts["checked"] += 1
            problems += ["%s: %s %s: %s" % (where, label, status, p) for p in found]
        if problems and stop_early:
            break
    return problems, checker, counts


def declared_members(doc):
    """Returns {(schema location, member): [types]} for every member of every documented answer body."""
    checker = Checker(doc)
    out = {}
    pending = []
    for _, _, response in documented_answers(doc):
        response = deref(doc, response)
        for media in response.get("content", {}).values():
            if "schema" in media:
                schema = media["schema"]
                pending.append((schema, schema.get("$ref", "(inline)") if isinstance(schema, dict) else "(inline)"))
    visited = set()
    while pending:
        schema, location = pending.pop()
        if location in visited:
            continue
        visited.add(location)
        _, declared = checker.members(schema, location)
        for name, sub, at in declared:
            node = deref(doc, sub)
            types = node.get("type") if isinstance(node, dict) else None
            out[(at, name)] = types if isinstance(types, list) else []
            pending.append((sub, at + "/properties/" + name))
        items, at = checker.items_schema(schema, location)
        if items is not None:
            pending.append((items, at))
    return out


def coverage_problems(doc, checker):
    problems = []
    for (at, name), types in sorted(declared_members(doc).items()):
        if (at, name) not in checker.seen_members:
            problems.append("no answer carried the documented member %s of %s" % (name, at))
            continue
        for t in types:
            if (at, name, t) not in checker.seen_types:
                problems.append("no answer carried the documented member %s of %s as %s" % (name, at, t))
    codes = pointer_get(doc, "#/components/schemas/Error")["properties"]["error"]["enum"]
    for code in codes:
        if code not in checker.seen_codes and code not in UNSEEN_CODES_ALLOWED:
            problems.append("no answer carried the documented error code %r" % code)
    return problems


# ------------------------------------------------------------------------------------------------------
# Planted drifts: each must be caught, or the check itself has gone blind.


def success_schemas(doc):
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item and "200" in item[method]["responses"]:
                response = deref(doc, item[method]["responses"]["200"])
                if "content" in response:
                    yield method.upper() + " " + path, response["content"]["application/json"]["schema"]["$ref"]


def planted_drifts(doc, answers, checker):
    """Yields (description, problems found) for each drift planted in a copy of the document or answers;
    checker holds what the unchanged answers carried."""
    for label, ref in success_schemas(doc):
        drifted = copy.deepcopy(doc)
        schema = pointer_get(drifted, ref)
        name = list(schema["properties"])[-1]
        schema["properties"][name + "_renamed"] = schema["properties"].pop(name)
        schema["required"] = [name + "_renamed" if r == name else r for r in schema.get("required", [])]
        own = [a for a in answers if a["request"] == label]
        yield ("the member %s of the %s answer renamed in the document" % (name, label),
               check_answers(drifted, own, stop_early=True)[0])

        drifted = copy.deepcopy(doc)
        pointer_get(drifted, ref)["properties"]["added_member"] = {"type": "string"}
        yield "a member added to the %s answer in the document" % label, coverage_problems(drifted, checker)

    by_operation = {}
    for a in answers:
        if a["request"] and a["status"] == 200 and header(a, "Content-Type") == "application/json" and a["body"]:
            method, _, target = a["request"].partition(" ")
            by_operation.setdefault(allowed_responses(doc, method, target)[1], a)
    refusal = next((a for a in answers if a["request"] and a["status"] == 400 and a["body"].startswith(b"{")), None)
    if refusal is not None:
        changed = dict(refusal, body=b'{"error":"too_many_holds"}\n')
        yield ("an error code of another status in an answer to %s" % refusal["request"],
               check_answers(doc, [changed])[0])
    unknown = next((a for a in answers
                    if a["request"] and a["status"] == 404 and a["body"] == b"404 page not found\n"), None)
    if unknown is not None:
        changed = dict(unknown, body=b"not found\n")
        yield "another text of the router's 404 to %s" % unknown["request"], check_answers(doc, [changed])[0]
    # The router's answers that the operations describe: dropped from the operation, each must be missed.
    def label_of(a):
        method, _, target = a["request"].partition(" ")
        return allowed_responses(doc, method, target)[1]
    for status in ("307", "405"):
        routed = next((a for a in answers if a["request"] and str(a["status"]) == status
                       and "(" not in label_of(a)), None)
        if routed is None:
            continue
        label = label_of(routed)
        path = label.partition(" ")[2]
        drifted = copy.deepcopy(doc)
        for op in (drifted["paths"][path][m] for m in METHODS if m in drifted["paths"][path]):
            op["responses"].pop(status, None)
        yield ("the router's %s dropped from the operations of %s, answering %s" % (status, path, routed["request"]),
               check_answers(drifted, [routed])[0])
    for request, answer in sorted(by_operation.items()):
        value = json.loads(answer["body"])
        name = list(value)[0]
        renamed = dict([(name + "s" if k == name else k, v) for k, v in value.items()])
        changed = dict(answer, body=(json.dumps(renamed, separators=(",", ":")) + "\n").encode())
        yield "the member %s renamed in an answer to %s" % (name, request), check_answers(doc, [changed])[0]
        if len(value) > 1:
            swapped = dict(reversed(list(value.items())))
            changed = dict(answer, body=(json.dumps(swapped, separators=(",", ":")) + "\n").encode())
            yield "the members of an answer to %s in another order" % request, check_answers(doc, [changed])[0]
        changed = dict(answer, headers=[[k, "text/plain" if k.lower() == "content-type" else v]
                                        for k, v in answer["headers"]])
        yield "another Content-Type in an answer to %s" % request, check_answers(doc, [changed])[0]
        yield "the status 201 for %s" % request, check_answers(doc, [dict(answer, status=201)])[0]


# ------------------------------------------------------------------------------------------------------


def read_answers(paths):
    answers = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                try:
                    a = json.loads(line)
                except ValueError as e:
                    raise Problems(["%s:%d: not a JSON line: %s" % (path, n, e)])
                # The log keeps every byte as one character.
                a["body"] = a["body"].encode("latin-1")
                a["headers"] = [[k.encode("latin-1").decode("utf-8", "replace"),
                                 v.encode("latin-1").decode("utf-8", "replace")] for k, v in a["headers"]]
                if a["request"] is not None:
                    a["request"] = a["request"].encode("latin-1").decode("utf-8", "surrogateescape")
                answers.append(a)
    return answers


def fail(problems, limit=40):
    for p in problems[:limit]:
        print("openapi_check: " + p, file=sys.stderr)
    if len(problems) > limit:
        print("openapi_check: ... and %d more" % (len(problems) - limit), file=sys.stderr)
    return 1


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            doc = yaml.safe_load(f)
        check_document(doc)
    except (OSError, yaml.YAMLError) as e:
        return fail(["cannot read the document: %s" % e])
    except Problems as e:
        return fail(e.args[0])
    print("openapi_check: %s is well-formed, every $ref resolves, every schema is valid" % argv[1])
    if len(argv) == 2:
        return 0

    try:
        answers = read_answers(argv[2:])
    except (OSError, Problems) as e:
        return fail(e.args[0] if isinstance(e, Problems) else ["cannot read the answers: %s" % e])
    if not answers:
        return fail(["no answers in %s: was DIRGATE_ANSWER_LOG set for the tests?" % " ".join(argv[2:])])
    problems, checker, counts = check_answers(doc, answers)
    if problems:
        return fail(problems)
    problems = coverage_problems(doc, checker)
    if problems:
        return fail(problems)
    print("openapi_check: %d answers fit the document; %d refusals of malformed requests left out; "
          "%d answers without a known request line" % (counts["checked"], counts["refusals"], counts["unattributed"]))
    for code, why in UNSEEN_CODES_ALLOWED.items():
        if code not in checker.seen_codes:
            print("openapi_check: note: no answer carried %s, which %s" % (code, why))
    unseen = sorted({"%s %s" % (label, status) for label, status, _ in documented_answers(doc)
                     if not label.startswith("router ")}
                    - set(checker.seen_statuses))
    if unseen:
        print("openapi_check: note: documented answers no test received: " + ", ".join(unseen))

    missed = [what for what, found in planted_drifts(doc, answers, checker) if not found]
    if missed:
        return fail(["a planted drift went unnoticed: " + m for m in missed])
    print("openapi_check: every planted drift was caught")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
