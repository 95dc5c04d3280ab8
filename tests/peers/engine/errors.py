"""Engine error values and their wire form."""


class EngineError(Exception):
    """An error the engine answers with its error body.

    `extra` holds the type-specific members that the engines put beside
    "type" and "reason" (for example "index" and "resource.id").
    """

    def __init__(self, status, etype, reason, extra=None, caused_by=None,
                 root_cause=None):
        super().__init__(reason)
        self.status = status
        self.etype = etype
        self.reason = reason
        self.extra = extra or {}
        self.caused_by = caused_by
        self.root_cause = root_cause

    def detail(self):
        out = {"type": self.etype, "reason": self.reason}
        out.update(self.extra)
        if self.caused_by is not None:
            out["caused_by"] = self.caused_by.detail()
        return out

    def body(self, flavour):
        if flavour.string_errors:
            camel = "".join(p.capitalize() for p in self.etype.split("_"))
            return {"error": "%s[%s]" % (camel, self.reason), "status": self.status}
        root = self.root_cause
        if root is None:
            inner = self
            while inner.caused_by is not None and inner.etype in (
                    "search_phase_execution_exception",):
                inner = inner.caused_by
            root = [{"type": inner.etype, "reason": inner.reason, **inner.extra}]
        err = {"root_cause": root}
        err.update(self.detail())
        return {"error": err, "status": self.status}


class PlainError(Exception):
    """An error whose body is a bare string, as the REST layer answers for
    unknown routes and wrong methods."""

    def __init__(self, status, text, with_status=True):
        super().__init__(text)
        self.status = status
        self.text = text
        self.with_status = with_status

    def body(self, flavour):
        out = {"error": self.text}
        if self.with_status:
            out["status"] = self.status
        return out


def index_not_found(flavour, name):
    reason = "no such index [%s]" % name if flavour.es_major >= 7 else "no such index"
    if flavour.es_major <= 1:
        return EngineError(404, "index_missing_exception", "[%s] missing" % name)
    return EngineError(404, "index_not_found_exception", reason, {
        "resource.type": "index_or_alias", "resource.id": name,
        "index_uuid": "_na_", "index": name})


def index_closed(name, uuid):
    return EngineError(400, "index_closed_exception", "closed",
                       {"index_uuid": uuid, "index": name})


def bad_request(reason, etype="illegal_argument_exception"):
    return EngineError(400, etype, reason)


def parsing(reason, line=1, col=1):
    return EngineError(400, "parsing_exception", reason, {"line": line, "col": col})


def not_found(reason, etype="resource_not_found_exception"):
    return EngineError(404, etype, reason)


def version_conflict(reason, index, uuid, shard="0"):
    return EngineError(409, "version_conflict_engine_exception", reason,
                       {"index_uuid": uuid, "shard": shard, "index": index})
