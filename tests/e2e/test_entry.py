def test_binary_runs(qvl):
    r = qvl.run()
    assert r.rc in (0, 2)
