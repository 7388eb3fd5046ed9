# The published report model is the result's one form: its fields give the keys and their order.


@functools.wraps(_statistics)
def compute_statistics(*args, **kwargs) -> Dict[str, Any]:
    return ValidationReport.model_validate(_statistics(*args, **kwargs)).model_dump()
