"""Error types of the core library."""

from typing import Any, Optional


class OrvexError(Exception):
    """Base of every error the core library raises."""


class AuthorizationDenied(OrvexError):
    """A tool call the warrant does not allow (as it stands: no approval, a failed check)."""


class ToolNotAuthorized(AuthorizationDenied):
    """The warrant does not name the tool."""


class ConstraintViolation(AuthorizationDenied):
    """The call's arguments break a constraint of the warrant."""


class ExpiredError(AuthorizationDenied):
    """The warrant has expired."""


class ConfigurationError(OrvexError):
    """The core library is set up wrongly (missing key, warrant or handler)."""


class ToolportToolCallError(OrvexError):
    """A tool server answered a call with a JSON-RPC error; `orvex` holds that error object."""

    def __init__(self, message: str, orvex: Optional[Any] = None) -> None:
        super().__init__(message)
        self.orvex = orvex
