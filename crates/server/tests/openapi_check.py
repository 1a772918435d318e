"""Holds an answer of the server to docs/openapi.yaml: the document must
describe its status for the request's path and method, every header it
marks required, the content type, and the body (JSON bodies checked against
the document's schemas with jsonschema, Draft 2020-12, as OpenAPI 3.1 uses).

As a module: Document(path).problems(method, target, status, headers, body)
lists what the document does not describe (empty when it all fits).
As a command: validates a file of recorded answers, one JSON object a line
({"method", "target", "status", "headers": {name: value}, "body"}), and
exits 1 when any does not fit.
"""
import json
import os
import re
import sys
import urllib.parse

import jsonschema
import yaml

DOCUMENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs",
                        "openapi.yaml")
JSON_TYPES = ("application/json", "application/problem+json")


def _validator_for(document):
    """A Draft 2020-12 validator factory whose $refs resolve in `document`:
    of the schema at a JSON pointer, or of one given inline (a dict)."""
    try:
        import referencing
        import referencing.jsonschema
        resource = referencing.jsonschema.DRAFT202012.create_resource(document)
        registry = referencing.Registry().with_resource("urn:openapi", resource)

        def rebased(node):
            if isinstance(node, dict):
                return {k: "urn:openapi" + v if k == "$ref" and v.startswith("#") else rebased(v)
                        for k, v in node.items()}
            return [rebased(n) for n in node] if isinstance(node, list) else node

        def make(schema):
            root = rebased(schema) if isinstance(schema, dict) else {"$ref": "urn:openapi#" + schema}
            return jsonschema.Draft202012Validator(root, registry=registry)
    except ImportError:  # an older jsonschema: its own resolver
        resolver = jsonschema.RefResolver(base_uri="", referrer=document)

        def make(schema):
            root = schema if isinstance(schema, dict) else {"$ref": "#" + schema}
            return jsonschema.Draft202012Validator(root, resolver=resolver)
    return make


class Document:
    def __init__(self, path=DOCUMENT):
        with open(path, "rb") as f:
            self.raw = f.read()
        self.doc = yaml.safe_load(self.raw)
        self._make = _validator_for(self.doc)
        self._validators = {}
        # Templates as (segments, path item), "{id}" matching any one segment.
        self._paths = [(p.split("/")[1:], item) for p, item in self.doc["paths"].items()]

    def _pointer(self, ref):
        assert ref.startswith("#/"), ref
        node = self.doc
        for token in ref[2:].split("/"):
            node = node[token.replace("~1", "/").replace("~0", "~")]
        return node

    def _resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self._pointer(node["$ref"])
        return node

    def _schema_problems(self, pointer, value):
        if pointer not in self._validators:
            self._validators[pointer] = self._make(pointer)
        return [f"{'/'.join(map(str, e.absolute_path)) or 'body'}: {e.message}"
                for e in self._validators[pointer].iter_errors(value)]

    def event_problems(self, data):
        """What does not fit in the `data` of a watch stream's event: the
        snapshot route's JSON."""
        try:
            value = json.loads(data)
        except ValueError as e:
            return [f"the event's data is not JSON: {e}"]
        return self._schema_problems("/components/schemas/Snapshot", value)

    def change_problems(self, data):
        """What does not fit in the `data` of a change feed's event: a Change."""
        try:
            value = json.loads(data)
        except ValueError as e:
            return [f"the event's data is not JSON: {e}"]
        return self._schema_problems("/components/schemas/Change", value)

    def _route(self, target):
        """The path template and its item, or (None, None) when none matches."""
        if not target.startswith("/"):
            parsed = urllib.parse.urlsplit(target)
            target = parsed.path if parsed.scheme and parsed.netloc else None
        if target is None:
            return None, None
        segments = target.split("?", 1)[0].split("/")[1:]
        for template, item in self._paths:
            if len(template) == len(segments) and all(
                    t == s or (t.startswith("{") and t.endswith("}"))
                    for t, s in zip(template, segments)):
                return "/" + "/".join(template), item
        return None, None

    def responses_for(self, method, target):
        """(where, responses): the documented answers to `method` on `target`."""
        path, item = self._route(target or "")
        unrouted = self.doc["x-quorbel-unrouted"]
        if item is None:
            return "an unknown path", unrouted["unknown-path"]
        operation = item.get(method.lower())
        if operation is None:
            return f"{method} on {path} (not taken)", unrouted["unknown-method"]
        return f"{method} {path}", operation["responses"]

    def problems(self, method, target, status, headers, body):
        where, responses = self.responses_for(method, target)
        response = responses.get(str(status)) or responses.get(f"{str(status)[0]}XX") or \
            responses.get("default")
        if response is None:
            return [f"{where}: status {status} is not described"]
        response = self._resolve(response)
        out = []
        headers = {k.lower(): v for k, v in headers.items()}
        for name, header in (response.get("headers") or {}).items():
            header = self._resolve(header)
            value = headers.get(name.lower())
            if value is None:
                if header.get("required"):
                    out.append(f"{where} {status}: header {name} is missing")
                continue
            schema = header.get("schema", {})
            if schema.get("type") == "integer" and re.fullmatch(r"-?\d+", value):
                value = int(value)
            validator = jsonschema.Draft202012Validator(schema)
            out += [f"{where} {status}: header {name}: {e.message}"
                    for e in validator.iter_errors(value)]
        content = response.get("content") or {}
        has_body = method != "HEAD" and status not in (204, 304)
        if not content:
            if has_body and body:
                out.append(f"{where} {status}: a body where none is described")
            return out
        content_type = headers.get("content-type")
        if content_type is None:
            if has_body:
                out.append(f"{where} {status}: no Content-Type")
            return out
        media = content.get(content_type)
        if media is None:
            base = content_type.split(";")[0].strip()
            media = next((m for t, m in content.items() if t.split(";")[0].strip() == base), None)
        if media is None:
            return out + [f"{where} {status}: content type {content_type} is not described"]
        if not has_body:
            if body:
                out.append(f"{where} {status}: a body to HEAD or with {status}")
            return out
        base = content_type.split(";")[0].strip()
        schema = media.get("schema")
        if base in JSON_TYPES and schema is not None:
            try:
                value = json.loads(body)
            except ValueError as e:
                return out + [f"{where} {status}: the body is not JSON: {e}"]
            if "$ref" in schema:
                found = self._schema_problems(schema["$ref"][1:], value)
            else:
                found = [e.message for e in self._make(schema).iter_errors(value)]
            out += [f"{where} {status}: {p}" for p in found]
        elif base == "application/yaml":
            if body != self.raw:
                out.append(f"{where} {status}: the document served is not docs/openapi.yaml")
        return out


def recorded(paths):
    """(where, method, target, status, headers, body) of each recorded answer."""
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if line.strip():
                    a = json.loads(line)
                    yield (f"{path}:{n}", a["method"], a["target"], a["status"], a["headers"],
                           a["body"].encode("utf-8", "surrogateescape"))


def curl_answers(folder):
    """The same from a folder of curl's answers: one folder each, holding
    `request` (method and target, a line each), `head` (curl -D) and `body`."""
    for name in sorted(os.listdir(folder)):
        d = os.path.join(folder, name)
        with open(os.path.join(d, "request"), encoding="utf-8") as f:
            method, target = f.read().split("\n")[:2]
        with open(os.path.join(d, "head"), "rb") as f:
            blocks = [b for b in f.read().decode("latin-1").split("\r\n\r\n") if b.strip()]
        with open(os.path.join(d, "body"), "rb") as f:
            body = f.read()
        if not blocks:
            continue  # no answer at all (a connection refused, on purpose)
        lines = blocks[-1].split("\r\n")  # the last: after any 100 Continue
        status = int(lines[0].split()[1])
        headers = dict(line.split(":", 1) for line in lines[1:] if ":" in line)
        headers = {k.strip(): v.strip() for k, v in headers.items()}
        yield d, method, target, status, headers, body


def main(args):
    document = Document()
    answers = curl_answers(args[1]) if args[:1] == ["--curl-dir"] else recorded(args)
    seen = bad = 0
    for where, method, target, status, headers, body in answers:
        seen += 1
        found = document.problems(method, target, status, headers, body)
        if found:
            bad += 1
            print(f"{where}: {method} {target} -> {status}")
            for p in found:
                print("  " + p)
    print(f"openapi_check: {seen} answers, {bad} not as described")
    return 1 if bad or not seen else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
