"""The test broker itself: what the link's TLS and refusal tests rely on is
checked here with the usual Python client, so a failure there points at the
link and not at the set-up."""

import ssl

import pytest


def test_trusted_broker_relays_between_clients(mqtt_broker):
    sub = mqtt_broker.client(["peer/#"])
    pub = mqtt_broker.client()
    try:
        pub.publish("peer/x", b'{"n": 1}')
        assert sub.wait_for(1) == [("peer/x", b'{"n": 1}')]
    finally:
        sub.close()
        pub.close()


@pytest.mark.parametrize("server", ["untrusted", "wrong-host"])
def test_misissued_certificates_fail_verification(make_broker, server):
    broker = make_broker(server=server)
    with pytest.raises(ssl.SSLCertVerificationError):
        broker.client(timeout=2)


def test_wrong_password_is_refused(mqtt_broker):
    with pytest.raises(RuntimeError, match="rc=5"):
        mqtt_broker.client(password="not-the-password", timeout=2)
