// Opens a page written by tools/page.py in Debian's Chromium, headless,
// as a learner would, from disk, presses the keys a script names, and
// prints what the page shows after each as JSON. It judges nothing: the
// Python test beside it holds what it prints to what the tools compute.
//
//   node page.mjs PAGE.html SCRIPT.json
//
// SCRIPT is a list of steps: {"open": "#t=12.3"} opens the page at that
// fragment (or at none: ""), and {"open": "", "file": "OTHER.html"} another
// page, in the same browser; {"key": "ArrowRight", "times": 3} presses a key
// and waits for the next frame ("frame": false: only for its handler),
// {"follow": true} waits (2 s at most) for the address to follow the
// moment shown, {"look": true} reads the page, {"shot": "FILE.png"} saves what it shows.
// It prints {"looks": [...], "requests": [...], "errors": [...], "openMs":
// [...], "stepMs": [...]}: the
// milliseconds from each open to the first frame drawn, and from each key
// to the next frame. Exits 77 (skipped) when puppeteer-core is not installed.
import fs from 'node:fs';
import path from 'node:path';

const puppeteer = await import('puppeteer-core').then(module => module.default, () => null);
if (puppeteer === null) {
    console.log('skipped: puppeteer-core is not installed (scripts/setup.sh installs it from the npm registry)');
    process.exit(77);
}

const [file, scriptPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
let address = 'file://' + path.resolve(file);
const result = {looks: [], requests: [], errors: [], openMs: [], stepMs: []};

const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // As root (CI, a fresh root) Chromium's sandbox cannot start; the page is our own.
    args: ['--no-sandbox'],
});
try {
    const page = await browser.newPage();
    await page.setViewport({width: 1280, height: 720});
    // Every request but the page's own file is counted: the page must need nothing.
    await page.setRequestInterception(true);
    page.on('request', request => {
        if (request.url().split('#')[0] !== address)
            result.requests.push(request.url());
        request.continue();
    });
    page.on('console', message => {
        if (message.type() === 'error' || message.type() === 'warning')
            result.errors.push(message.text());
    });
    page.on('pageerror', error => result.errors.push(String(error)));

    for (const step of script) {
        if ('open' in step) {
            if (step.file)
                address = 'file://' + path.resolve(step.file);
            const started = Date.now();
            await page.goto(address + step.open, {waitUntil: 'load'});
            await page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => resolve())));
            result.openMs.push(Date.now() - started);
        } else if ('key' in step) {
            for (let n = 0; n < (step.times ?? 1); n++) {
                const started = Date.now();
                await page.keyboard.press(step.key);
                if (step.frame === false)
                    continue;
                await page.evaluate(() => new Promise(resolve => requestAnimationFrame(() => resolve())));
                result.stepMs.push(Date.now() - started);
            }
        } else if ('follow' in step) {
            await page.waitForFunction(() => location.hash ===
                '#t=' + parseFloat(document.getElementById('clock').textContent), {timeout: 2000});
        } else if ('look' in step) {
            result.looks.push(await page.evaluate(look));
        } else if ('shot' in step) {
            await page.screenshot({path: step.shot});
        }
    }
} finally {
    await browser.close();
}
console.log(JSON.stringify(result));

// What the page shows, read from the page as a person reads it.
function look() {
    const text = node => node.textContent.trim();
    return {
        page: location.pathname,
        clock: text(document.getElementById('clock')),
        hash: location.hash,
        event: text(document.getElementById('event')),
        panels: [...document.querySelectorAll('.panel')].map(panel => ({
            region: text(panel.querySelector('.region')),
            lock: text(panel.querySelector('.lock')),
            late: text(panel.querySelector('.late')),
            rows: [...panel.querySelectorAll('tr[data-guarantee]')].map(row => ({
                guarantee: row.dataset.guarantee,
                held: Number(text(row.querySelector('.held'))),
                broke: Number(text(row.querySelector('.broke'))),
                first: text(row.querySelector('.first')),
            })),
            latest: [...panel.querySelectorAll('.latest div')].map(line => line.textContent),
            lanes: Object.fromEntries([...panel.querySelectorAll('.lane')].map(
                lane => [lane.dataset.worker, lane.dataset.state])),
            places: Object.fromEntries([...panel.querySelectorAll('.loop .line[data-place]')].map(
                line => [line.dataset.place, text(line.querySelector('.who'))])),
            collisions: [...panel.querySelectorAll('.lane')].flatMap(lane =>
                [...lane.querySelectorAll('.collision')].map(box =>
                    [Number(lane.dataset.worker), Number(box.dataset.begin), Number(box.dataset.end)])),
            handOvers: panel.querySelectorAll('.hand-over').length,
            window: [Number(panel.querySelector('svg.lanes').dataset.from),
                     Number(panel.querySelector('svg.lanes').dataset.to)],
        })),
    };
}
