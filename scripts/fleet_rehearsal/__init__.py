"""The parts of scripts/fleet-rehearsal, which runs them in order:

    run         the run's lines of output, its failure and its bounded clock,
                and the processes and ports of this machine
    hosts       the test hosts: the service in network namespaces of their
                own, wired over veth pairs
    prometheus  the servers on copies of the example configurations and rules:
                one, or hashmod shards and a global server
    rollout     the phases that roll a fragment over a cohort and check the
                alert and the rollout queries at each step
    report      the figures of the fleet and of each server
"""
