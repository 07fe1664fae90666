// Opens a page written by tools/page.py in Debian's Chromium, headless
// (the suite's shared one, where browser.mjs started it), as a learner
// would, from disk, presses the keys a script names, and prints what the
// page shows after each as JSON. It judges nothing: the Python test beside
// it holds what it prints to what the tools compute.
//
//   node page.mjs PAGE.html SCRIPT.json
//
// SCRIPT is a list of steps: {"open": "#t=12.3"} opens the page at that
// fragment (or at none: ""), and {"open": "", "file": "OTHER.html"} another
// page, in the same browser; {"key": "ArrowRight", "times": 3} presses a key
// and waits for the next frame ("frame": false: only for its handler),
// {"follow": true} waits (2 s at most) for the address to follow the
// moment shown, {"look": true} reads the page, {"shot": "FILE.png"} saves what it shows;
// {"viewport": [1920, 1080]} sizes the window, {"motion": "reduce"} asks for
// reduced motion, {"axe": "NAME"} runs axe-core's WCAG 2.2 A and AA rules,
// {"layout": "NAME"} measures boxes that overlap, text cut and what is in
// view, {"click": "#id"} clicks, {"select": ["#id", "value"]} chooses an
// option ({"select": ["#id", {"expression": "..."}]}: the value an
// expression gives in the page), {"pace": 300} lets that many ms go by, as a person would, {"tab": 3} presses Tab and records what has
// the focus and how it shows, {"frames": 30} waits for that many frames;
// {"key": "ArrowRight", "until": EXPRESSION} presses the key (in the page:
// a keydown event) until the expression holds there (2000 presses at most), {"wait": EXPRESSION}
// waits (10 s, or "most" seconds, at most) until it holds; {"page": 2} goes on in another tab
// (opened if new, in a browser context of its own with "context": true, as
// another person's browser; a step "open" opens its address), {"offline": true}
// takes the tab's network away (false gives it back), {"data": true}
// reads the data the page draws, into "data"; {"measure": "play" | "step" |
// "answer", "count": N} times, in the page, N frames while playing (from
// each frame's start to the end of its script, and between frames), N steps
// drawn (the right arrow's handler and the layout it causes), or an answer
// (key 1) to its verdict, into "measures".
// It prints {"looks": [...], "requests": [...], "errors": [...], "openMs":
// [...], "stepMs": [...], "waitMs": [...]} (with "failed": why, where a
// step failed, and the step on stderr): the milliseconds from each open to
// the first frame drawn, from each key to the next frame, and each wait. Exits 77 (skipped) when puppeteer-core is not installed.
import fs from 'node:fs';
import path from 'node:path';
import {browser as shared} from './browser.mjs';

const puppeteer = await import('puppeteer-core').then(module => module.default, () => null);
if (puppeteer === null) {
    console.log('skipped: puppeteer-core is not installed (scripts/setup.sh installs it from the npm registry)');
    process.exit(77);
}

const [file, scriptPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const located = name => /^https?:/.test(name) ? name : 'file://' + path.resolve(name);
let address = located(file);
const result = {looks: [], requests: [], errors: [], openMs: [], stepMs: [], waitMs: [], axe: [], layouts: [], focus: [], measures: [], data: []};
const AXE = path.join(path.dirname(new URL(import.meta.url).pathname), 'node_modules', 'axe-core', 'axe.min.js');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

const {context, another, done} = await shared(puppeteer);
let at = null;
try {
    const tabs = [];
    const open = async (own = false) => {
        const tab = await (own ? await another() : context).newPage();
        await watch(tab);
        return tab;
    };
    let page = await open();
    tabs.push(page);

    for (const [index, step] of script.entries()) {
        at = {index, step};
        if ('open' in step) {
            if (step.file)
                address = located(step.file);
            const started = Date.now(), target = address + step.open;
            // Only the fragment changes: the page reads it on hashchange, a task
            // of its own that a busy machine may run after the next frame.
            const moved = step.open.startsWith('#') && page.url() !== target
                && page.url().split('#')[0] === target.split('#')[0];
            const read = moved ? page.evaluate(() => new Promise(resolve => addEventListener('hashchange',
                () => requestAnimationFrame(() => resolve()), {once: true}))) : null;
            await page.goto(target, {waitUntil: 'load'});
            await (read ?? page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => resolve()))));
            result.openMs.push(Date.now() - started);
        } else if ('until' in step) {
            // Pressed inside the page, each press handled before the next.
            const done = await page.evaluate(({key, until}) => {
                const holds = new Function('return ' + until);
                for (let n = 0; n < 2000; n++) {
                    if (holds())
                        return true;
                    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
                }
                return holds();
            }, step);
            if (!done)
                throw new Error('pressed ' + step.key + ' 2000 times, and still not ' + step.until);
        } else if ('page' in step) {
            while (tabs.length <= step.page)
                tabs.push(await open(step.context));
            page = tabs[step.page];
            await page.bringToFront();
        } else if ('offline' in step) {
            await page.setOfflineMode(step.offline);
        } else if ('data' in step) {
            result.data.push(await page.evaluate(() => JSON.parse(JSON.stringify(mendrel.data))));
        } else if ('measure' in step) {
            result.measures.push({name: step.measure, ...await page.evaluate(measure, step)});
        } else if ('wait' in step) {
            const started = Date.now();
            await page.waitForFunction(step.wait, {timeout: 1000 * (step.most ?? 10)}).catch(async error => {
                // What the page showed instead: the clock and the address, where it has them.
                const showed = await page.evaluate(() => [document.getElementById('clock')?.textContent,
                                                          location.hash]).catch(() => []);
                throw new Error(error.message + '; the page showed ' + JSON.stringify(showed));
            });
            result.waitMs.push(Date.now() - started);
        } else if ('key' in step) {
            for (let n = 0; n < (step.times ?? 1); n++) {
                const started = Date.now();
                await page.keyboard.press(step.key);
                if (step.frame === false)
                    continue;
                await page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => resolve())));
                result.stepMs.push(Date.now() - started);
            }
        } else if ('address' in step) {
            // The address changed as a person changes it, and the page's own
            // writing of it (it follows the moment) done before the page
            // hears of the change, as a busy machine may order the two.
            await page.evaluate(({address, written}) => new Promise(resolve => {
                addEventListener('hashchange', () => requestAnimationFrame(() => resolve()), {once: true});
                location.hash = address;
                history.replaceState(null, '', written);
            }), step);
        } else if ('follow' in step) {
            await page.waitForFunction(() => location.hash ===
                '#t=' + parseFloat(document.getElementById('clock').textContent), {timeout: 2000});
        } else if ('look' in step) {
            result.looks.push({name: step.look, ...await page.evaluate(look), focus: await page.evaluate(focused)});
        } else if ('shot' in step) {
            await page.screenshot({path: step.shot});
        } else if ('viewport' in step) {
            await page.setViewport({width: step.viewport[0], height: step.viewport[1]});
            // The page hears of its new size as it next renders (its media
            // queries' change events, which lay the lanes out anew): two
            // frames before anything is read of it. Seen in a Debian 13 root,
            // a phone's layout read with the lanes still laid out wide.
            await page.evaluate(() => new Promise(resolve =>
                requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
        } else if ('motion' in step) {
            await page.emulateMediaFeatures([{name: 'prefers-reduced-motion', value: step.motion}]);
        } else if ('axe' in step) {
            if (!await page.evaluate(() => 'axe' in window))
                await page.addScriptTag({content: fs.readFileSync(AXE, 'utf8')});
            const found = await page.evaluate(tags => window.axe.run(document, {
                runOnly: {type: 'tag', values: tags}, resultTypes: ['violations']}), TAGS);
            result.axe.push({name: step.axe, violations: found.violations.map(v => ({
                id: v.id, help: v.help, nodes: v.nodes.map(n => n.target.join(' '))}))});
        } else if ('layout' in step) {
            result.layouts.push({name: step.layout, ...await page.evaluate(layout)});
        } else if ('click' in step) {
            await page.click(step.click);
        } else if ('select' in step) {
            // The option's value, or an expression the page works it out by.
            const [selector, value] = step.select;
            await page.select(selector, typeof value === 'string' ? value
                : String(await page.evaluate(value.expression)));
        } else if ('pace' in step) {
            await new Promise(resolve => setTimeout(resolve, step.pace));
        } else if ('tab' in step) {
            for (let n = 0; n < step.tab; n++) {
                if (step.shift)
                    await page.keyboard.down('Shift');
                await page.keyboard.press('Tab');
                if (step.shift)
                    await page.keyboard.up('Shift');
                result.focus.push(await page.evaluate(focused));
            }
        } else if ('frames' in step) {
            await page.evaluate(count => new Promise(resolve => {
                const next = left => left ? requestAnimationFrame(() => next(left - 1)) : resolve();
                next(count);
            }), step.frames);
        }
    }
} catch (error) {
    // What was seen up to the step that failed, to tell why.
    console.log(JSON.stringify({...result, failed: String(error)}));
    console.error('at step ' + JSON.stringify(at));
    throw error;
} finally {
    await done();
}
console.log(JSON.stringify(result));

// Each tab counts every request but its page's own, and every error.
async function watch(tab) {
    await tab.setViewport({width: 1280, height: 720});
    // Every request but the page's own file is counted: the page must need nothing.
    await tab.setRequestInterception(true);
    tab.on('request', request => {
        if (request.url().split('#')[0] !== address)
            result.requests.push(request.url());
        request.continue();
    });
    tab.on('console', message => {
        if (message.type() === 'error' || message.type() === 'warning')
            result.errors.push(message.text());
    });
    tab.on('pageerror', error => result.errors.push(String(error)));
    // Everything the status region says, as a screen reader would hear it.
    await tab.evaluateOnNewDocument(() => {
        window.said = [];
        addEventListener('DOMContentLoaded', () => {
            const status = document.querySelector('[role="status"]');
            if (status)
                new MutationObserver(() => { if (status.textContent) window.said.push(status.textContent); })
                    .observe(status, {childList: true, characterData: true, subtree: true});
        });
    });
}

// Times what the page does, in the page itself: no round trip counted.
function measure({measure, count}) {
    const press = key => document.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
    const frame = () => new Promise(resolve => requestAnimationFrame(resolve));
    if (measure === 'step') {
        const ms = [];
        for (let n = 0; n < count; n++) {
            const started = performance.now();
            press('ArrowRight');
            void document.body.offsetHeight;
            ms.push(performance.now() - started);
        }
        return {ms};
    }
    if (measure === 'answer') {
        const started = performance.now();
        press('1');
        return new Promise(resolve => {
            const look = () => document.getElementById('verdict').textContent
                ? resolve({ms: [performance.now() - started]}) : requestAnimationFrame(look);
            look();
        });
    }
    // Playing: each frame's script, the page's own frame first, and the time between frames.
    return new Promise(resolve => {
        const ms = [], between = [];
        let last = null;
        press(' ');
        const tick = stamp => {
            // The page's frame ran before this one, in the same frame; and its layout.
            void document.body.offsetHeight;
            ms.push(performance.now() - stamp);
            if (last !== null) between.push(stamp - last);
            last = stamp;
            if (ms.length < count) requestAnimationFrame(tick);
            else { press(' '); resolve({ms, between}); }
        };
        frame().then(() => requestAnimationFrame(tick));
    });
}

// What has the focus, and whether it shows: an outline or a ring around it.
function focused() {
    const node = document.activeElement;
    const style = getComputedStyle(node);
    return {id: node.id, tag: node.tagName, text: node.textContent.trim().slice(0, 60),
            shown: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2};
}

// Text that overlaps other text, text wider than its box, and the boxes of
// the question, the lanes and the guarantees against the window.
function layout() {
    // The screen's box of a lanes' window, from its clip.
    const windowOf = svg => {
        const clip = svg.querySelector('clipPath rect');
        const m = svg.getScreenCTM();
        const x = Number(clip.getAttribute('x')), width = Number(clip.getAttribute('width'));
        return {left: m.a * x + m.e, right: m.a * (x + width) + m.e};
    };
    const boxes = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim() || node.parentElement.closest('[hidden], #help, script, style, .unseen') ||
                !node.parentElement.checkVisibility())  // inside a details element folded, say
            continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        // The lanes' track slides under a window: only what the window shows counts.
        const track = node.parentElement.closest('.track');
        const shown = track ? windowOf(track.ownerSVGElement) : null;
        for (const whole of range.getClientRects()) {
            const r = shown ? DOMRect.fromRect({x: Math.max(whole.left, shown.left), y: whole.top,
                width: Math.min(whole.right, shown.right) - Math.max(whole.left, shown.left), height: whole.height}) : whole;
            if (r.width > 0 && r.height > 0)
                boxes.push({text: node.textContent.trim().slice(0, 40), r});
        }
    }
    const overlaps = [];
    for (let i = 0; i < boxes.length; i++)
        for (let j = i + 1; j < boxes.length; j++) {
            const a = boxes[i].r, b = boxes[j].r;
            const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
            const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
            if (x > 1 && y > 1)
                overlaps.push([boxes[i].text, boxes[j].text]);
        }
    const cut = [...document.querySelectorAll('body *')].filter(node =>
        !node.closest('[hidden], #help, svg, .unseen') && node.scrollWidth > node.clientWidth + 1 &&
        getComputedStyle(node).overflowX !== 'visible' && node.clientWidth > 0)
        .map(node => (node.id || node.className || node.tagName) + ': ' + node.textContent.trim().slice(0, 40));
    // Lane labels against the lanes: a label must end before the lanes begin.
    const lanes = [...document.querySelectorAll('svg.lanes')].flatMap(svg => {
        const labels = [...svg.querySelectorAll('text.label')];
        const start = windowOf(svg).left;
        return labels.filter(t => t.getBoundingClientRect().right > start + 0.5).map(t => t.textContent);
    });
    const inView = selector => [...document.querySelectorAll(selector)].every(node => {
        const r = node.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
    });
    // The lane labels' type as shown, in CSS pixels: the SVG scales with its width.
    const laneType = [...document.querySelectorAll('svg.lanes text.label')].map(t =>
        parseFloat(getComputedStyle(t).fontSize) * t.ownerSVGElement.getScreenCTM().a);
    return {overlaps: overlaps.slice(0, 20), cut, lanes, window: [innerWidth, innerHeight],
            panels: [...document.querySelectorAll('.panel')].map(p => Math.round(p.getBoundingClientRect().width)),
            sideways: document.documentElement.scrollWidth > innerWidth,
            laneType: Math.min(...laneType),
            inView: {question: inView('#question'), lanes: inView('svg.lanes'), guarantees: inView('table.guarantees'),
                     tally: inView('#tally')}};
}

// What the page shows, read from the page as a person reads it.
function look() {
    const text = node => node.textContent.trim();
    const shown = (panel, begin, end) => {
        const svg = panel.querySelector('svg.lanes');
        return Number(end) > Number(svg.dataset.from) && Number(begin) < Number(svg.dataset.to);
    };
    const said = window.said.splice(0);
    return {
        said,
        question: {
            shown: !document.getElementById('question').hidden,
            asked: text(document.getElementById('asked')),
            choices: [...document.querySelectorAll('#choices button')].map(text),
            verdict: text(document.getElementById('verdict')),
            score: text(document.getElementById('score')),
            missed: [...document.querySelectorAll('#missed a')].map(a => a.getAttribute('href')),
            pressed: [...document.querySelectorAll('#choices button[aria-pressed="true"]')].map(text),
            counted: text(document.getElementById('counted')),
            tally: text(document.getElementById('classTally')),
        },
        teacher: {
            shown: !document.getElementById('teacher').hidden,
            said: text(document.getElementById('teacherSaid')),
            tally: text(document.getElementById('tally')),
            report: [...document.querySelectorAll('#report tr')].slice(1).map(row => [...row.cells].map(text)),
        },
        predicting: document.getElementById('predict').getAttribute('aria-pressed') === 'true',
        body: document.body.innerText,
        // Whether the page still follows runs going on.
        live: Boolean(mendrel.data.live),
        // The page's mode: in class, predicting, following, playing or paused.
        mode: mendrel.mode(),
        // The colours the lanes' shapes are drawn in.
        colours: [...new Set([...document.querySelectorAll('.track rect, pattern rect, pattern path')].flatMap(shape =>
            [getComputedStyle(shape).fill, getComputedStyle(shape).stroke]).filter(c => c.startsWith('rgb')))],
        page: location.pathname,
        clock: text(document.getElementById('clock')),
        hash: location.hash,
        event: text(document.getElementById('event')),
        panels: [...document.querySelectorAll('.panel')].map(panel => ({
            region: text(panel.querySelector('.region')),
            lock: text(panel.querySelector('.lock')),
            late: text(panel.querySelector('.late')),
            // The run's verdict as shown ('' where hidden, as in predict mode).
            verdict: panel.querySelector('.verdict').checkVisibility() ? text(panel.querySelector('.verdict')) : '',
            waited: text(panel.querySelector('.waited')),
            rows: [...panel.querySelectorAll('tr[data-guarantee]')].map(row => ({
                guarantee: row.dataset.guarantee,
                // A rule not judged shows no count: null.
                held: /^\d+$/.test(text(row.querySelector('.held'))) ? Number(text(row.querySelector('.held'))) : null,
                broke: /^\d+$/.test(text(row.querySelector('.broke'))) ? Number(text(row.querySelector('.broke'))) : null,
                first: text(row.querySelector('.first')),
            })),
            latest: [...panel.querySelectorAll('.latest div')].map(line => line.textContent),
            lanes: Object.fromEntries([...panel.querySelectorAll('.lane')].map(
                lane => [lane.dataset.worker, lane.dataset.state])),
            places: Object.fromEntries([...panel.querySelectorAll('.loop .line[data-place]')].map(
                line => [line.dataset.place, text(line.querySelector('.who'))])),
            // Each line of the loop a worker is shown at, and who: [its text, the workers].
            at: [...panel.querySelectorAll('.loop .line')].filter(line => line.querySelector('.who')?.textContent)
                .map(line => [line.firstChild.textContent.trim(), text(line.querySelector('.who'))]),
            // What the window shows of the lanes drawn: it slides over the whole run.
            collisions: [...panel.querySelectorAll('.track .collision')].filter(box => shown(panel, box.dataset.begin, box.dataset.end))
                .map(box => [Number(box.dataset.worker), Number(box.dataset.begin), Number(box.dataset.end)]),
            parts: [...panel.querySelectorAll('.track [data-layer="parts"] > *')].filter(part => shown(panel, part.dataset.begin, part.dataset.end))
                .map(part => ['worker', 'kind', 'begin', 'end'].map(key => Number(part.dataset[key]))),
            handOvers: [...panel.querySelectorAll('.track .hand-over')].filter(arrow => shown(panel, arrow.dataset.end, arrow.dataset.start)).length,
            // SVG units the drawn window reaches past the cursor: the future shown.
            ahead: (rect => Number(rect.getAttribute('x')) + Number(rect.getAttribute('width')))(panel.querySelector('clipPath rect'))
                - Number(panel.querySelector('.cursor').getAttribute('x1')),
            window: [Number(panel.querySelector('svg.lanes').dataset.from),
                     Number(panel.querySelector('svg.lanes').dataset.to)],
        })),
    };
}
