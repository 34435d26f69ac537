"""What an evaluation leaves behind, and how the Prolog bridge comes back
after Ctrl-C: each case runs in a fresh interpreter (see bridge_cases.py;
scripts/stress_bridge.py runs them many times)."""
import pytest

import bridge_cases


@pytest.mark.parametrize("name", list(bridge_cases.CASES))
def test_case_in_a_fresh_process(name):
    passed, printed = bridge_cases.run(name)
    assert passed, printed
