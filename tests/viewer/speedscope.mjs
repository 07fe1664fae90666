// Opens a trace in speedscope, in Debian's Chromium, and checks what a
// person would see there: a profile per worker, named and in order, each
// one row deep. A viewer that stacks events takes an event that begins
// before the one before it has ended for a call inside it: the row becomes
// a staircase, and in speedscope's sandwich view an event's total time
// outgrows its own.
//
//   node speedscope.mjs TRACE.json
//
// Exits 0 when the trace opens as it should; otherwise prints what is wrong
// and exits 1; 77 (skipped) when the npm packages are not installed.
import {createRequire} from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {browser as shared} from './browser.mjs';

const puppeteer = await import('puppeteer-core').then(module => module.default, () => null);
if (puppeteer === null) {
    console.log('skipped: puppeteer-core is not installed (scripts/setup.sh installs it from the npm registry)');
    process.exit(77);
}

const [trace] = process.argv.slice(2);
const expected = ['worker 1', 'worker 2', 'worker 3'];
const require = createRequire(import.meta.url);
const site = path.join(path.dirname(require.resolve('speedscope/package.json')), 'dist', 'release');
const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
               '.json': 'application/json', '.wasm': 'application/wasm'};

// speedscope fetches the trace: both are served from here, on the loopback.
const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = name === '/trace.json' ? trace : path.join(site, path.normalize(name === '/' ? '/index.html' : name));
    if (!file.startsWith(site) && file !== trace) {
        response.writeHead(403).end();
        return;
    }
    fs.readFile(file, (error, data) => {
        if (error) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {'Content-Type': types[path.extname(file)] ?? 'application/octet-stream'});
        response.end(data);
    });
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const problems = [];
// speedscope draws with WebGL: SwiftShader draws it without a GPU.
const {context, done} = await shared(puppeteer, ['--use-angle=swiftshader', '--enable-unsafe-swiftshader']);
try {
    const page = await context.newPage();
    page.on('pageerror', error => problems.push(`the page failed: ${error.message}`));
    await page.setViewport({width: 1280, height: 800});
    await page.goto(`${base}/#profileURL=${encodeURIComponent(base + '/trace.json')}`);
    // speedscope names a profile per thread, "(k/N)" beside the one shown.
    const title = (k, name) => `${name} (tid ${k}) (${k}/`;
    const text = () => page.evaluate(() => document.body.innerText);
    for (let k = 1; k <= expected.length; ++k) {
        const name = expected[k - 1];
        const shown = await page.waitForFunction(
            t => document.body.innerText.includes(t), {timeout: 30000}, title(k, name))
            .then(() => true, () => false);
        if (!shown) {
            problems.push(`profile ${k} is not "${name}": ${(await text()).split('\n').slice(0, 3).join(' | ')}`);
            break;
        }
        // The sandwich view: each event's total time, then its own; its
        // rows come a moment after its header, and name this worker's visits.
        await page.keyboard.press('3');
        const own = `Thread ${k} En Region Critica`;
        const listed = await page.waitForFunction(o => {
            const lines = document.body.innerText.split('\n');
            return lines.slice(lines.indexOf('Total\tSelf\tSymbol Name') + 1).some(l => l.includes(o));
        }, {timeout: 10000}, own).then(() => true, () => false);
        if (!listed) {
            problems.push(`${name}: the sandwich view lists none of its visits`);
            break;
        }
        const lines = (await text()).split('\n');
        const rows = [];
        for (let i = lines.indexOf('Total\tSelf\tSymbol Name') + 1; i + 2 < lines.length; i += 3)
            rows.push({total: lines[i].trim(), self: lines[i + 1].trim(), name: lines[i + 2].trim()});
        const strays = rows.filter(row => row.name.includes('En Region Critica') && !row.name.includes(own));
        for (const row of strays.slice(0, 3))
            problems.push(`${name}: another worker's visit on its track: ${row.name.slice(0, 80)}`);
        const nested = rows.filter(row => row.total !== row.self);
        for (const row of nested.slice(0, 3))
            problems.push(`${name}: "${row.name.slice(0, 40)}" holds other events: ${row.total} in all, ${row.self} its own`);
        console.log(`${name}: ${rows.length} kinds of event shown, ${nested.length} holding others`);
        await page.keyboard.press('n');
    }
} finally {
    await done();
    server.close();
}
for (const problem of problems)
    console.log(problem);
process.exit(problems.length ? 1 : 0);
