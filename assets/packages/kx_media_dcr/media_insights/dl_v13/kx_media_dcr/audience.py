# Audience documents pass the published models of kx_media_dcr_api before they are read into
# the records above: a document that drifts from its form is refused with the place where it
# drifts, before any of it is used.
from typing import Type

from kx_media_dcr_api import AudiencesJson, RequestedAudiencePayload
from pydantic import BaseModel, ValidationError

# The name under which load_audiences_json reads the stored audiences.
STORED_AUDIENCES = "audiences file"


def check_form(document: Any, model: Type[BaseModel], what: str) -> Any:
    """`document` unchanged once `model` accepts it; else the error names the first place
    where it differs from the model (its key path) and what the model expects there."""
    try:
        model.model_validate(document)
    except ValidationError as error:
        first = error.errors(include_url=False, include_input=False, include_context=False)[0]
        where = ".".join(str(part) for part in first["loc"])
        place = f" at '{shown(where)}'" if where else ""
        raise _fail(f"The {what} is malformed{place}: {first['msg']}") from None
    return document


_read_any_json = _read_json
_audience_request_from_json = requested_audience_from_json


def _read_json(path: str, what: str) -> Any:
    """A JSON file; the stored audiences must also have the form of their model."""
    document = _read_any_json(path, what)
    return check_form(document, AudiencesJson, what) if what == STORED_AUDIENCES else document


def requested_audience_from_json(raw: Any) -> RequestedAudience:
    """The requested audience of a request that has the form of its model."""
    return _audience_request_from_json(check_form(raw, RequestedAudiencePayload, "audience request"))
