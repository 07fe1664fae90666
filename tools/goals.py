"""A rung's goal judged on what the tools saw of a learner's runs: each
criterion passed, failed or not known, with its evidence (which run,
where). The Checker and the requirements' judges decide each run; this
says whether the runs together reach what the rung asks.
"""
import collections

import guarantees
import rungs
import words

# passed: True, False, or None where nothing seen can tell; evidence: in
# words, which run and where.
Criterion = collections.namedtuple('Criterion', 'name passed evidence')
# A report is whole, says what it should and keeps its second to itself.
REPORTS = (guarantees.WHOLE, guarantees.MATCH, guarantees.ONE)
BOUNDS = {'first-come': guarantees.FIRST_COME, 'usual': guarantees.PASSES}


def where(runs, n):
    """Which of the runs, in words."""
    return words.run_of(n, len(runs))


def reports(runs):
    for n, made in enumerate(runs, 1):
        found = [b for b in made.checker.breaches if b.guarantee in REPORTS]
        if found:
            return Criterion(rungs.WHOLE, False, '%s: %s' % (where(runs, n), words.breach(found[0])))
    return Criterion(rungs.WHOLE, True, words.every_run(len(runs)))


def requirement(runs, rule, name):
    unknown = None
    for n, made in enumerate(runs, 1):
        judged = made.requirements()
        row = next(r for r in judged.rows if r.rule == rule)
        if row.broke:
            return Criterion(name, False, '%s: %s' % (where(runs, n), words.breach(row.first)))
        if row.held is None:
            unknown = n
    if unknown:
        return Criterion(name, None, '%s: not known: %s' % (where(runs, unknown),
                                                            words.UNKNOWN[runs[unknown - 1].build.lock]))
    return Criterion(name, True, 'held ' + words.every_run(len(runs)))


def passes(runs):
    """The wait passed over most often among the runs: (passes, the run's
    number, the Wait), or None where no run's waits are known."""
    most = None
    for n, made in enumerate(runs, 1):
        waits = made.requirements().waits
        if waits is None:
            return None
        for wait in waits:
            if most is None or wait.passed > most[0]:
                most = (wait.passed, n, wait)
    return most or (0, 1, None)


def bounded(runs, bound):
    limit = BOUNDS[bound]
    most = passes(runs)
    if most is None:
        return Criterion(rungs.BOUNDED, None, 'not known: the waits were not seen')
    count, n, wait = most
    said = words.passed_over(where(runs, n), wait, count, limit, bound)
    return Criterion(rungs.BOUNDED, count <= limit, said)


def raced(looked):
    if looked is not None and looked.races:
        found = looked.races
        return Criterion(rungs.RACES, False, words.race(found[0]) +
                         ('' if len(found) == 1 else ' (and %d more)' % (len(found) - 1)))
    return Criterion(rungs.RACES, None if looked is None or not looked.whole() else True, words.unraced(looked))


def ended(runs):
    for n, made in enumerate(runs, 1):
        went = made.trouble()
        if went:
            return Criterion(rungs.ENDED, False, '%s: the program %s' % (where(runs, n), words.trouble(*went[0])))
    return Criterion(rungs.ENDED, True, words.every_run(len(runs)))


def demand(runs):
    """Of all the workers' waiting in `runs`, the share they spent on a
    core or ready for one, and the real seconds waited; None where it was
    not seen."""
    waited = wanted = 0.0
    for made in runs:
        for waiting, on, ready in made.cost().values():
            waited += waiting
            wanted += on + ready
    if waited < words.HARDLY:
        return None, waited
    return wanted / waited, waited


def cost(rung, runs, beside):
    share, waited = demand(runs)
    if share is None:
        return Criterion(rungs.COST, None, words.hardly(waited))
    if rung.cost == 'sleeps':
        return Criterion(rungs.COST, share < words.SLEEPS, words.wanting(share, waited, words.SLEEPS))
    theirs, waited_beside = demand(beside)
    if theirs is None:
        return Criterion(rungs.COST, None, 'rung 3\'s lock beside it: ' + words.hardly(waited_beside))
    return Criterion(rungs.COST, share <= rungs.POLITE * theirs,
                     words.wanting(share, waited, rungs.POLITE * theirs, theirs))


def judged(rung, runs, looked, rules, beside=()):
    """Every criterion of `rung` on the learner's `runs` (run.Run each),
    what the sanitized build's run showed (races.Looked; None: not looked for), the
    rules its file broke, and the runs of rung 3's lock `beside` it; then
    what is shown and not judged (what the waiting cost, where the rung
    asks nothing of it), as lines."""
    said = [reports(runs),
            requirement(runs, guarantees.MUTUAL, rungs.MUTUAL),
            requirement(runs, guarantees.PROGRESS, rungs.PROGRESS)]
    if rung.bound:
        said.append(bounded(runs, rung.bound))
    said += [raced(looked), ended(runs)]
    said.append(Criterion(rungs.RULE, not rules, '; '.join(rules) or words.kept(rung)))
    shown = []
    if rung.cost == 'shown':
        share, waited = demand(runs)
        shown.append(words.hardly(waited) if share is None else words.wanting(share, waited))
    elif rung.cost:
        said.append(cost(rung, runs, beside))
    return said, shown


def passed(criteria):
    """Whether every criterion passed."""
    return all(c.passed for c in criteria)
