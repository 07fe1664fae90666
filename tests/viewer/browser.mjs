// One Chromium for the browser tests, started once after the timing tests
// and shared (ctest's fixture "browser"): a launch costs most of a
// core-second, and four tests open one each. Every test works in browser
// contexts of its own, so that none sees another's pages, storage or focus.
//
//   node browser.mjs start DIR   starts it; DIR/browser.json says where it listens
//   node browser.mjs stop DIR    ends it and removes its profile
//
// Where puppeteer-core or Chromium is missing, start says so and starts
// nothing: each test then launches its own, or skips as it would alone.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// As root (CI, a fresh root) Chromium's sandbox cannot start; the pages are
// our own.
export const ARGS = process.getuid?.() === 0 ? ['--no-sandbox'] : [];

// The browser a test uses: the shared one where MENDREL_BROWSER names it
// (a context of the test's own), else one launched for the test alone, as
// where it needs arguments of its own (speedscope's WebGL, which SwiftShader
// draws without a GPU: the shared one has none, as drawing costs it more).
// {context (where its first tab opens), another() (a context as another
// person's browser), done() (closes what the test opened)}.
export async function browser(puppeteer, args = []) {
    const shared = process.env.MENDREL_BROWSER;
    if (shared && fs.existsSync(shared) && !args.length) {
        const {endpoint} = JSON.parse(fs.readFileSync(shared, 'utf8'));
        const connected = await puppeteer.connect({browserWSEndpoint: endpoint});
        const opened = [await connected.createBrowserContext()];
        return {
            context: opened[0],
            another: async () => opened[opened.push(await connected.createBrowserContext()) - 1],
            done: async () => {
                for (const context of opened)
                    await context.close();
                await connected.disconnect();
            },
        };
    }
    const launched = await puppeteer.launch({executablePath: CHROMIUM, headless: true, args: [...ARGS, ...args]});
    return {context: launched, another: () => launched.createBrowserContext(), done: () => launched.close()};
}

async function start(dir) {
    const puppeteer = await import('puppeteer-core').then(module => module.default, () => null);
    if (puppeteer === null || !fs.existsSync(CHROMIUM)) {
        console.log(`no shared browser: ${puppeteer === null ? 'puppeteer-core is' : CHROMIUM + ' is'} not installed`);
        return 0;
    }
    await stop(dir);
    fs.mkdirSync(dir, {recursive: true});
    const log = path.join(dir, 'chromium.log');
    const out = fs.openSync(log, 'w');
    // Puppeteer's own arguments for a headless launch, and a port of its choosing.
    const args = [...puppeteer.defaultArgs({headless: true, args: ARGS, userDataDir: path.join(dir, 'profile')})
        .filter(arg => arg !== 'about:blank'), '--remote-debugging-port=0', 'about:blank'];
    const chromium = spawn(CHROMIUM, args, {detached: true, stdio: ['ignore', out, out]});
    chromium.unref();
    for (let waited = 0; waited < 30000; waited += 50) {
        const said = fs.readFileSync(log, 'utf8');
        const endpoint = said.match(/DevTools listening on (ws:\/\/\S+)/);
        if (endpoint) {
            fs.writeFileSync(path.join(dir, 'browser.json'), JSON.stringify({endpoint: endpoint[1], pid: chromium.pid}));
            console.log(`Chromium ${chromium.pid} shared at ${endpoint[1]}`);
            return 0;
        }
        if (chromium.exitCode !== null) {
            console.log(`Chromium ended at start (status ${chromium.exitCode}):\n${said}`);
            return 1;
        }
        await new Promise(resolve => setTimeout(resolve, 50));
    }
    console.log(`Chromium said no address within 30 s:\n${fs.readFileSync(log, 'utf8')}`);
    return 1;
}

async function stop(dir) {
    const saved = path.join(dir, 'browser.json');
    if (fs.existsSync(saved)) {
        const {pid} = JSON.parse(fs.readFileSync(saved, 'utf8'));
        const alive = () => { try { process.kill(-pid, 0); return true; } catch { return false; } };
        try { process.kill(-pid, 'SIGTERM'); } catch { /* already gone */ }
        for (let waited = 0; alive() && waited < 5000; waited += 50)
            await new Promise(resolve => setTimeout(resolve, 50));
        if (alive())
            process.kill(-pid, 'SIGKILL');
        fs.rmSync(saved);
    }
    fs.rmSync(path.join(dir, 'profile'), {recursive: true, force: true});
    return 0;
}

if (import.meta.url === `file://${process.argv[1]}`) {
    const [what, dir] = process.argv.slice(2);
    const jobs = {start, stop};
    if (!jobs[what] || !dir) {
        console.log('usage: node browser.mjs start|stop DIR');
        process.exit(2);
    }
    process.exit(await jobs[what](path.resolve(dir)));
}
