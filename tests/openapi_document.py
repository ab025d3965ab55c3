"""Checks that an OpenAPI 3.1 document is well-formed as far as dirgate's description uses the format:
its structure, that every $ref in it resolves, and that every schema in it is valid JSON Schema 2020-12.
Also the small helpers for walking such a document. Used by openapi_check.py.
"""

import json
import re
import urllib.parse
import warnings

import jsonschema
from jsonschema import Draft202012Validator

# Debian's python3-jsonschema has the resolver below; later releases keep it with a warning.
warnings.filterwarnings("ignore", category=DeprecationWarning)
from jsonschema import RefResolver  # noqa: E402

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# The router's answers that the description lists under x-router-answers, in the order the router
# tries them.
ROUTER_ORDER = ("options-asterisk", "forbidden", "asterisk-target", "unclean-path", "other-method", "unknown-path")


# ------------------------------------------------------------------------------------------------------
# The shape of an OpenAPI 3.1 document, as far as this project uses it. Debian ships no schema of
# OpenAPI 3.1 documents, so this subset is written here; members it does not know are refused, so that
# a misspelt keyword does not pass unnoticed.


def _object(properties, required=(), extensions=True):
    shape = {"type": "object", "properties": properties, "additionalProperties": False}
    if required:
        shape["required"] = list(required)
    if extensions:
        shape["patternProperties"] = {"^x-": {}}
    return shape


def _map(values, names=None):
    shape = {"type": "object", "additionalProperties": values}
    if names:
        shape["propertyNames"] = {"pattern": names}
    return shape


def _either_ref(defn):
    return {"if": {"type": "object", "required": ["$ref"]}, "then": {"$ref": "#/$defs/reference"},
            "else": {"$ref": "#/$defs/" + defn}}


_TEXT = {"type": "string"}
DOCUMENT_SHAPE = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$defs": {
        "reference": _object({"$ref": _TEXT, "summary": _TEXT, "description": _TEXT}, ["$ref"], False),
        "info": _object({
            "title": _TEXT, "summary": _TEXT, "description": _TEXT, "termsOfService": _TEXT,
            "contact": {"type": "object"}, "license": {"type": "object"}, "version": _TEXT,
        }, ["title", "version"]),
        "server": _object({
            "url": _TEXT, "description": _TEXT,
            "variables": _map(_object({
                "enum": {"type": "array", "items": _TEXT, "minItems": 1}, "default": _TEXT, "description": _TEXT,
            }, ["default"])),
        }, ["url"]),
        "securityRequirement": _map({"type": "array", "items": _TEXT}),
        "securityScheme": {
            **_object({
                "type": {"enum": ["apiKey", "http", "mutualTLS", "oauth2", "openIdConnect"]},
                "description": _TEXT, "name": _TEXT, "in": {"enum": ["query", "header", "cookie"]},
                "scheme": _TEXT, "bearerFormat": _TEXT, "flows": {"type": "object"}, "openIdConnectUrl": _TEXT,
            }, ["type"]),
            "allOf": [
                {"if": {"properties": {"type": {"const": "apiKey"}}}, "then": {"required": ["name", "in"]}},
                {"if": {"properties": {"type": {"const": "http"}}}, "then": {"required": ["scheme"]}},
            ],
        },
        "schema": {"type": ["object", "boolean"]},
        "mediaType": _object({
            "schema": {"$ref": "#/$defs/schema"}, "example": {}, "examples": {"type": "object"},
            "encoding": {"type": "object"},
        }),
        "header": _object({
            "description": _TEXT, "required": {"type": "boolean"}, "deprecated": {"type": "boolean"},
            "schema": {"$ref": "#/$defs/schema"}, "content": _map({"$ref": "#/$defs/mediaType"}),
            "style": {"const": "simple"}, "explode": {"type": "boolean"}, "example": {},
            "examples": {"type": "object"},
        }),
        "response": _object({
            "description": _TEXT,
            "headers": _map(_either_ref("header")),
            "content": _map({"$ref": "#/$defs/mediaType"}),
            "links": {"type": "object"},
        }, ["description"]),
        "requestBody": _object({
            "description": _TEXT, "content": _map({"$ref": "#/$defs/mediaType"}), "required": {"type": "boolean"},
        }, ["content"]),
        "operation": _object({
            "tags": {"type": "array", "items": _TEXT}, "summary": _TEXT, "description": _TEXT,
            "externalDocs": {"type": "object"}, "operationId": _TEXT, "parameters": {"type": "array"},
            "requestBody": _either_ref("requestBody"),
            "responses": {**_map(_either_ref("response"), r"^([1-5](\d\d|XX)|default)$"), "minProperties": 1},
            "callbacks": {"type": "object"}, "deprecated": {"type": "boolean"},
            "security": {"type": "array", "items": {"$ref": "#/$defs/securityRequirement"}},
            "servers": {"type": "array", "items": {"$ref": "#/$defs/server"}},
        }, ["responses"]),
        "pathItem": _object({
            "$ref": _TEXT, "summary": _TEXT, "description": _TEXT,
            **{m: {"$ref": "#/$defs/operation"} for m in METHODS},
            "servers": {"type": "array", "items": {"$ref": "#/$defs/server"}}, "parameters": {"type": "array"},
        }),
        "components": _object({
            "schemas": _map({"$ref": "#/$defs/schema"}),
            "responses": _map(_either_ref("response")),
            "requestBodies": _map(_either_ref("requestBody")),
            "headers": _map(_either_ref("header")),
            "securitySchemes": _map(_either_ref("securityScheme")),
            "parameters": {"type": "object"}, "examples": {"type": "object"}, "links": {"type": "object"},
            "callbacks": {"type": "object"}, "pathItems": {"type": "object"},
        }),
    },
    **_object({
        "openapi": {"type": "string", "pattern": r"^3\.1\.\d+$"},
        "info": {"$ref": "#/$defs/info"},
        "jsonSchemaDialect": _TEXT,
        "servers": {"type": "array", "items": {"$ref": "#/$defs/server"}},
        "paths": _map({"$ref": "#/$defs/pathItem"}, "^/"),
        "webhooks": {"type": "object"},
        "components": {"$ref": "#/$defs/components"},
        "security": {"type": "array", "items": {"$ref": "#/$defs/securityRequirement"}},
        "tags": {"type": "array"},
        "externalDocs": {"type": "object"},
    }, ["openapi", "info", "paths"]),
}


class Problems(Exception):
    pass


def pointer_get(doc, ref):
    if not ref.startswith("#"):
        raise KeyError("only references inside the document are used: " + ref)
    node = doc
    for part in ref[1:].split("/")[1:]:
        part = urllib.parse.unquote(part).replace("~1", "/").replace("~0", "~")
        if isinstance(node, list):
            node = node[int(part)]
        elif isinstance(node, dict) and part in node:
            node = node[part]
        else:
            raise KeyError(ref)
    return node


def deref(doc, node):
    seen = set()
    while isinstance(node, dict) and "$ref" in node:
        if node["$ref"] in seen:
            raise KeyError("reference cycle at " + node["$ref"])
        seen.add(node["$ref"])
        node = pointer_get(doc, node["$ref"])
    return node


def walk(node, at="#"):
    yield at, node
    if isinstance(node, dict):
        for k, v in node.items():
            yield from walk(v, at + "/" + str(k).replace("~", "~0").replace("/", "~1"))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, at + "/" + str(i))


def schemas_in(doc):
    """Yields (location, schema) for every schema that the document holds at the top of a schema tree."""
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        yield "#/components/schemas/" + name, schema
    for at, node in walk(doc):
        if at.startswith("#/components/schemas/"):
            continue
        if isinstance(node, dict) and "schema" in node and isinstance(node["schema"], (dict, bool)):
            yield at + "/schema", node["schema"]


# The keywords of JSON Schema 2020-12 and those that OpenAPI 3.1 adds. Others are allowed by both, but
# here they are far more likely a misspelling than an intent.
SCHEMA_KEYWORDS = {
    "$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary", "$comment", "$defs",
    "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "dependentSchemas", "prefixItems", "items",
    "contains", "properties", "patternProperties", "additionalProperties", "propertyNames",
    "unevaluatedItems", "unevaluatedProperties", "type", "enum", "const", "multipleOf", "maximum",
    "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "maxItems",
    "minItems", "uniqueItems", "maxContains", "minContains", "maxProperties", "minProperties", "required",
    "dependentRequired", "format", "contentEncoding", "contentMediaType", "contentSchema", "title",
    "description", "default", "deprecated", "readOnly", "writeOnly", "examples",
    "discriminator", "xml", "externalDocs", "example",
}
SUBSCHEMA_MAPS = ("$defs", "properties", "patternProperties", "dependentSchemas")
SUBSCHEMA_LISTS = ("allOf", "anyOf", "oneOf", "prefixItems")
SUBSCHEMAS = ("not", "if", "then", "else", "items", "contains", "additionalProperties", "propertyNames",
              "unevaluatedItems", "unevaluatedProperties", "contentSchema")


def unknown_keywords(schema, at):
    if not isinstance(schema, dict):
        return
    for key in schema:
        if key not in SCHEMA_KEYWORDS and not key.startswith("x-"):
            yield "%s: unknown schema keyword %s" % (at, key)
    for key in SUBSCHEMA_MAPS:
        for name, sub in schema.get(key, {}).items():
            yield from unknown_keywords(sub, "%s/%s/%s" % (at, key, name))
    for key in SUBSCHEMA_LISTS:
        for i, sub in enumerate(schema.get(key, [])):
            yield from unknown_keywords(sub, "%s/%s/%d" % (at, key, i))
    for key in SUBSCHEMAS:
        if key in schema:
            yield from unknown_keywords(schema[key], "%s/%s" % (at, key))


def walk_outside_extensions(node, at="#"):
    """Like walk, but skips every member whose key begins with "x-": tools read no further there."""
    yield at, node
    if isinstance(node, dict):
        for k, v in node.items():
            if not str(k).startswith("x-"):
                yield from walk_outside_extensions(v, at + "/" + str(k).replace("~", "~0").replace("/", "~1"))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk_outside_extensions(v, at + "/" + str(i))


def unused_components(doc):
    """Yields the location of every component that nothing outside the extensions refers to, directly or
    through other components. A bundler drops such components, and with them whatever an extension
    still pointed at."""
    reached = set()
    pending = [node for at, node in walk_outside_extensions(doc)
               if not at.startswith("#/components") and isinstance(node, dict) and isinstance(node.get("$ref"), str)]
    while pending:
        ref = pending.pop()["$ref"]
        if ref in reached:
            continue
        reached.add(ref)
        try:
            target = pointer_get(doc, ref)
        except (KeyError, ValueError, IndexError):
            continue
        pending += [node for _, node in walk_outside_extensions(target)
                    if isinstance(node, dict) and isinstance(node.get("$ref"), str)]
    named = set()
    for req in doc.get("security", []):
        named.update(req)
    for item in doc.get("paths", {}).values():
        for m in METHODS:
            for req in item.get(m, {}).get("security", []):
                named.update(req)
    for kind, entries in doc.get("components", {}).items():
        if kind.startswith("x-") or not isinstance(entries, dict):
            continue
        for name in entries:
            at = "#/components/%s/%s" % (kind, name.replace("~", "~0").replace("/", "~1"))
            if (kind == "securitySchemes" and name not in named) or (kind != "securitySchemes" and at not in reached):
                yield at


def example_problems(doc):
    """Yields a problem for every example of a media type that its schema refuses."""
    resolver = RefResolver(base_uri="", referrer=doc)
    for at, node in walk_outside_extensions(doc):
        if not (isinstance(node, dict) and isinstance(node.get("content"), dict)) or "/properties/" in at:
            continue
        for media, obj in node["content"].items():
            if not isinstance(obj, dict) or "schema" not in obj:
                continue
            values = [("example", obj["example"])] if "example" in obj else []
            for name, ex in obj.get("examples", {}).items():
                ex = deref(doc, ex)
                if isinstance(ex, dict) and "value" in ex:
                    values.append(("examples/" + name, ex["value"]))
            validator = Draft202012Validator(obj["schema"], resolver=resolver)
            for name, value in values:
                for err in validator.iter_errors(value):
                    yield "%s/content/%s/%s: the example does not fit the schema: %s" % (at, media, name, err.message)


def request_defaults(doc):
    """Yields every member of a request body schema that has a default: code generators (openapi-typescript
    with its default options) make such members required, though the service lets a client leave them out."""
    for at, node in walk_outside_extensions(doc):
        if not (at.endswith("/requestBody") and isinstance(node, dict)):
            continue
        node = deref(doc, node)
        for media, obj in node.get("content", {}).items():
            pending = [deref(doc, obj.get("schema", {}))]
            while pending:
                schema = pending.pop()
                if not isinstance(schema, dict):
                    continue
                for name, sub in schema.get("properties", {}).items():
                    if isinstance(sub, dict) and "default" in sub:
                        yield "%s/content/%s: the member %s has a default" % (at, media, name)
                pending += [deref(doc, part) for part in schema.get("allOf", [])]


# The type names that code generators make of an operation id (the id with a capital, then these).
GENERATED_SUFFIXES = ("Data", "Error", "Errors", "Response", "Responses")


def check_document(doc):
    problems = []
    try:
        json.dumps(doc, allow_nan=False)
    except (TypeError, ValueError) as e:
        raise Problems(["the document is not plain JSON data: %s" % e])
    for at, node in walk(doc):
        if isinstance(node, dict):
            problems += ["%s: the key %r is not a text (quote it)" % (at, k) for k in node if not isinstance(k, str)]
    for err in Draft202012Validator(DOCUMENT_SHAPE).iter_errors(doc):
        problems.append("document shape at /%s: %s" % ("/".join(map(str, err.absolute_path)), err.message))
    for at, node in walk(doc):
        if isinstance(node, dict) and isinstance(node.get("$ref"), str):
            try:
                pointer_get(doc, node["$ref"])
            except (KeyError, ValueError, IndexError):
                problems.append("%s: $ref %s does not resolve" % (at, node["$ref"]))
    for at, schema in schemas_in(doc):
        try:
            Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            problems.append("%s: not a valid JSON Schema 2020-12 schema: %s" % (at, e.message))
        problems += unknown_keywords(schema, at)
    schemes = doc.get("components", {}).get("securitySchemes", {})
    requirements = list(doc.get("security", []))
    operation_ids = {}
    for path, item in doc.get("paths", {}).items():
        for method in METHODS:
            op = item.get(method)
            if op is None:
                continue
            requirements += op.get("security", [])
            oid = op.get("operationId")
            if oid in operation_ids:
                problems.append("operationId %s is used by %s and %s %s" % (oid, operation_ids[oid], method, path))
            operation_ids[oid] = method + " " + path
    for req in requirements:
        for name in req:
            if name not in schemes:
                problems.append("security requirement names the unknown scheme " + name)
    schema_names = set(doc.get("components", {}).get("schemas", {}))
    for oid, where in operation_ids.items():
        if not isinstance(oid, str) or not oid:
            problems.append("%s has no operationId" % where)
            continue
        for suffix in GENERATED_SUFFIXES:
            name = oid[0].upper() + oid[1:] + suffix
            if name in schema_names:
                problems.append("operationId %s gives the type name %s, which a schema has too" % (oid, name))
    problems += ["%s is not used outside the extensions" % at for at in unused_components(doc)]
    problems += example_problems(doc)
    problems += request_defaults(doc)
    router = doc.get("x-router-answers", {})
    for key in ROUTER_ORDER:
        entry = router.get(key, {})
        if not re.match(r"^[1-5]\d\d$", str(entry.get("status"))) or "response" not in entry:
            problems.append("x-router-answers lacks %s with its status (a text) and response" % key)
    if problems:
        raise Problems(problems)
