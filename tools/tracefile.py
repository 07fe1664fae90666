"""A run in the Trace Event Format that Perfetto, Chrome's trace viewer and
speedscope open: one process, a track per worker, sorted 1, 2, 3, each one
row of events that never overlap: a visit (its number, how long its worker
waited for the lock, its report), a rest, a wait. An arrow (a flow) from
each visit to the next where the lock was handed over to a worker already
waiting; counters of the workers waiting and of the workers in the region;
a track of collisions (two or more workers in the region at once) and an
instant event for each breach.
"""
import json

import legend
import words
from guarantees import WORKERS

COLLISION_TRACK = 4
WAITING = 'workers waiting for the lock'
INSIDE = 'workers in the region'


def write(path, run):
    with open(path, 'w') as out:
        json.dump(trace(run), out)


def _us(seconds):
    """Whole microseconds: every event's ends are rounded, never its length,
    so that events that meet still meet and none overlaps the next."""
    return round(seconds * 1e6)


def _counter(name, key, changes):
    """Counter events from (seconds, +1 or -1) changes: one per moment."""
    totals = {}
    for at, step in changes:
        totals[_us(at)] = totals.get(_us(at), 0) + step
    events, value = [], 0
    for ts in sorted(totals):
        value += totals[ts]
        events.append({'ph': 'C', 'pid': 1, 'name': name, 'ts': ts, 'args': {key: value}})
    return events


def trace(run):
    """The events of a run.Run, as a dict."""
    checker, lines = run.checker, run.lines
    schedule = run.schedule()
    number = {visit: n for n, visit in enumerate(schedule.visits, 1)}
    events = [{'ph': 'M', 'pid': 1, 'name': 'process_name', 'args': {'name': run.name}}]
    if checker.late:
        events.append({'ph': 'M', 'pid': 1, 'name': 'process_labels',
                       'args': {'labels': words.late(checker.late)}})
    tracks = {worker: 'worker %d' % worker for worker in WORKERS}
    tracks[COLLISION_TRACK] = 'COLLISIONS: workers in the region at once'
    for tid, name in tracks.items():
        events.append({'ph': 'M', 'pid': 1, 'tid': tid, 'name': 'thread_name', 'args': {'name': name}})
        events.append({'ph': 'M', 'pid': 1, 'tid': tid, 'name': 'thread_sort_index',
                       'args': {'sort_index': tid}})

    # One track's parts in order; where a worker came back before its visit
    # was over (a breach), the visit is cut where the next part begins.
    spans = {}
    for worker in WORKERS:
        mine = sorted((p for p in run.parts() if p.worker == worker), key=lambda p: (p.start, p.stop))
        for k, part in enumerate(mine):
            stop = min(part.stop, mine[k + 1].start) if k + 1 < len(mine) else part.stop
            event = {'ph': 'X', 'pid': 1, 'tid': worker, 'name': legend.KINDS[part.kind].label, 'cat': part.kind,
                     'ts': _us(part.start), 'dur': _us(stop) - _us(part.start)}
            if part.kind == 'visit':
                visit = part.visit
                event['args'] = {'visit': number[visit], 'line': visit.line, 'report': '\n'.join(
                    text for _, text in lines[visit.line - 1:visit.line + 1])}
                waited = schedule.waited(visit)
                if waited is not None:
                    event['args']['waited (s)'] = round(waited, 6)
                spans[visit] = (event['ts'], event['ts'] + event['dur'])
            events.append(event)

    # Flows bind to the slice that encloses them: just inside each visit.
    for before, after in schedule.hand_overs():
        if before in spans and after in spans and spans[before][1] - spans[before][0] > 1 \
                and spans[after][1] - spans[after][0] > 1:
            flow = {'pid': 1, 'id': number[after] - 1, 'cat': 'hand-over', 'name': 'lock handed over'}
            events.append({**flow, 'ph': 's', 'tid': before.worker, 'ts': spans[before][1] - 1})
            events.append({**flow, 'ph': 'f', 'bp': 'e', 'tid': after.worker, 'ts': spans[after][0] + 1})

    waits = [(p.start, p.stop) for p in run.parts() if p.kind in legend.WAITS]
    events += _counter(WAITING, 'waiting', [(b, 1) for b, _ in waits] + [(e, -1) for _, e in waits])
    # Only a collision counts two: where the overlap is the stamps' noise,
    # the checker has ended the visit as the next began.
    timed = [v for v in schedule.visits if v.start is not None]
    events += _counter(INSIDE, 'inside', [(v.start, 1) for v in timed] + [(v.end, -1) for v in timed])

    for begin, end, workers in checker.collisions():
        events.append({'ph': 'X', 'pid': 1, 'tid': COLLISION_TRACK, 'cat': 'collision',
                       'name': words.collision(workers),
                       'cname': 'terrible', 'ts': _us(begin), 'dur': _us(end) - _us(begin)})
    for breach in run.breaches():
        if breach.at is not None:
            events.append({'ph': 'i', 's': 'g', 'pid': 1, 'tid': COLLISION_TRACK,
                           'cat': 'breach', 'name': 'BROKEN: ' + breach.guarantee,
                           'ts': _us(breach.at),
                           'args': {'line': breach.line, 'what': breach.what, 'text': breach.text}})
    return {'traceEvents': events, 'displayTimeUnit': 'ms'}
