// Hostile values in Chromium: the real program serves a small site over SQLite and PostgreSQL
// whose pages put a request value, and a stored field, into every place of HTML (text, quoted and
// unquoted attributes, URL start and query, script strings, an event handler, style). Chromium
// parses each page: it holds exactly the elements and attributes the page holds with a plain
// value, no script of the value runs, and the value reads back as it was sent. Then a page of a
// second origin posts a form to the site and is refused, while the site's own form saves.
// Usage: node escaping.test.mjs SOURCE_DIR BINARY_DIR. Exits 0 when every step passed, else 1.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServer, stopServer } from './server.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const [sourceDir, binaryDir] = process.argv.slice(2);
let failures = 0;
function check(ok, what) {
  if (!ok || process.env.VERBOSE) console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}
const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessera-escaping-'));
fs.chmodSync(tmp, 0o755);  // the PostgreSQL server runs as the postgres user when the test runs as root
const prog = path.join(tmp, 'prog');
const web = path.join(tmp, 'site', 'web');
fs.mkdirSync(path.join(prog, 'lib-db'), { recursive: true });
fs.mkdirSync(path.join(prog, 'data'));
fs.copyFileSync(path.join(binaryDir, 'tessera'), path.join(prog, 'tessera'));
fs.chmodSync(path.join(prog, 'tessera'), 0o755);
fs.copyFileSync(path.join(binaryDir, 'lib-db', 'dbgate.so'), path.join(prog, 'lib-db', 'dbgate.so'));
fs.writeFileSync(path.join(prog, 'data', 'shop.db'), '');
const pgDir = path.join(tmp, 'pg');
fs.mkdirSync(pgDir);
const pgPort = await freePort();
execFileSync(path.join(sourceDir, 'tests', 'dbgate', 'pg-server'), ['start', pgDir, String(pgPort)], { stdio: 'inherit' });
fs.writeFileSync(path.join(prog, 'lib-db', 'dbgate.ini'),
  `[databases]\nshop=sqlite:data/shop.db\npg=host=127.0.0.1 port=${pgPort} dbname=shop\n`);
fs.writeFileSync(path.join(prog, 'tessera.ini'),
  '[Main]\nSite_Charset=utf-8\nRecordPage_Database=shop\nRecordPage_User=nobody\n');

// Every place of a page where a value can land, for the token `t`.
const contexts = (t) =>
  `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>` +
  `<p id="text">${t}</p><p id="dq" title="${t}">a</p><p id="sq" title='${t}'>b</p><p id="uq" title=${t}>c</p>` +
  `<a id="start" href="${t}">d</a><a id="query" href="/find?n=1&amp;q=${t}">e</a>` +
  `<script>window.inString = "${t}"; window.inQuotes = '${t}';</script>` +
  `<p id="ev" onclick="window.fromHandler = '${t}'">f</p><p id="css" style="color: ${t}">g</p></body></html>\r\n`;
const write = (rel, text) => {
  fs.mkdirSync(path.dirname(path.join(web, rel)), { recursive: true });
  fs.writeFileSync(path.join(web, rel), text);
};
write('ctx.thtml', contexts('@v'));
write('ctxrow.html', contexts('@NAME'));
write('forms/rec._sdb', fs.readFileSync(path.join(sourceDir, 'tests', 'pages', 'site', 'forms', 'rec._sdb')));
for (const db of ['shop', 'pg']) {
  const connect = `dblib:dbgate,sid:${db},u:tessera,p:secret`;
  write(`${db}/shop._sdb`, fs.readFileSync(path.join(sourceDir, 'tests', 'forms', 'site', 'shop._sdb')));
  write(`${db}/setup.thtml`, `<SQL2 connect="${connect}">drop table if exists item; drop table if exists kind;` +
    `create table item (id ${db === 'pg' ? 'serial' : 'integer'} primary key, name varchar(200), kind integer, ` +
    `price numeric, owner varchar(20)); create table kind (id integer, title varchar(200)); ` +
    `insert into kind values (1, 'tea'); insert into kind values (2, 'coffee'); ` +
    `insert into item (name, kind) values ('green', 1)</SQL2>done`);
  write(`${db}/store.thtml`, `<SQL2 connect="${connect}">update item set name = '@v' where id = 1; ` +
    `update kind set title = '@v' where id = 2</SQL2>stored`);
  write(`${db}/rows.thtml`, `<SQL2 connect="${connect}" rowdest="../ctxrow.html">select id, name from item where id = 1</SQL2>`);
  write(`${db}/rowsql.thtml`, `<SQL connect="${connect}" rowdest="../ctxrow.html">select id, name from item where id = 1</SQL>`);
  write(`${db}/form.thtml`, `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>` +
    `<DBFORM id="f1" connect="${connect}" mode="@mode" src="shop._sdb" condition="id=1" dest="save.thtml"></body></html>`);
  write(`${db}/save.thtml`, `<DBACTION id="f1" connect="${connect}"><p id="saved">saved</p>`);
  write(`${db}/count.thtml`, `<SQL2 connect="${connect}" rowdest="../count.html">select count(*) as n from item</SQL2>`);
  write(`${db}/err.thtml`, `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><SQL2 connect="${connect}">` +
    (db === 'pg' ? "select cast('@v' as integer) as id" : "select to_date('@v', 'dd-mm-yyyy') as id from dual") +
    `</SQL2></body></html>`);
}
write('count.html', '@N');
// A page of another origin that posts the site's form by itself.
write('evil.html', '<!DOCTYPE html><html><body><form id="evil" method="POST" action="">' +
  '<input name="dbaction_id" value="f1"><input name="dbaction_src" value="shop._sdb">' +
  '<input name="dbaction_mode" value="1"><input name="dbaction_charcode" value="0">' +
  '<input name="v_NAME" value="planted"><input name="v_KIND" value="1"></form></body></html>');

const { server, port, lines: serverLines } = await startServer(
  path.join(prog, 'tessera'), ['--ini', path.join(prog, 'tessera.ini'), '--root', path.join(tmp, 'site')],
  path.join(tmp, 'home'));
const base = `http://127.0.0.1:${port}`;
const other = `http://localhost:${port}`;  // another origin, and another site, of the same server

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-dev-shm-usage'],
});

// What Chromium made of the page: every element with its attribute names, and whether a script
// of the value ran.
const shape = (page) => page.evaluate(() => ({
  tree: [...document.querySelectorAll('*')].map((e) => `${e.tagName}[${[...e.attributes].map((a) => a.name).join(',')}]`).join(' '),
  scripts: document.scripts.length,
  pwned: window.pwned === 1,
}));
// The values as the page shows them in each place.
const readBack = (page) => page.evaluate(() => {
  const byId = (id) => document.getElementById(id);
  byId('ev').click();
  const query = new URL(byId('query').href).searchParams.get('q');
  return {
    text: byId('text').textContent, dq: byId('dq').title, sq: byId('sq').title, uq: byId('uq').title,
    start: byId('start').getAttribute('href'), query, inString: window.inString, inQuotes: window.inQuotes,
    handler: window.fromHandler,
  };
});
const enc = encodeURIComponent;

const hostile = [
  '<script>window.pwned=1</script>', '"><img src=x onerror=window.pwned=1>', "' onmouseover='window.pwned=1' x='",
  'javascript:window.pwned=1', '</script><script>window.pwned=1</script>', '</style><img src=x onerror=window.pwned=1>',
  'a\u2028b\u2029c', '&lt;b&gt; &amp; &#39;', '<IF flag="1" value="1">TAGWORD</IF>', 'O\'Brien "quoted"',
  '";window.pwned=1;//', "';window.pwned=1;//", 'x\u0000y', 'Łódź 抹茶',
];
try {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.on('dialog', (d) => d.dismiss());
  for (const db of ['shop', 'pg']) {
    await page.goto(`${base}/${db}/setup.thtml`);
    check((await page.textContent('body')).trim() === 'done', `${db}: set up`);
  }
  // The shapes of every page with a plain value.
  const targets = (v) => {
    const list = [['request', `/ctx.thtml?v=${enc(v)}`]];
    for (const db of ['shop', 'pg']) {
      list.push([`${db} SQL2`, `/${db}/rows.thtml`], [`${db} SQL`, `/${db}/rowsql.thtml`]);
      for (const mode of ['1', '2', '3']) list.push([`${db} DBFORM mode ${mode}`, `/${db}/form.thtml?mode=${mode}`]);
      list.push([`${db} error block`, `/${db}/err.thtml?v=${enc(v)}`]);
    }
    list.push(['record entry page', '/forms/rec._sdb?A_MODE=upd&KEY_FIELDS=ID%3D1']);
    return list;
  };
  const store = async (v) => {
    for (const db of ['shop', 'pg']) await page.goto(`${base}/${db}/store.thtml?v=${enc(v)}`);
  };
  await store('plain');
  const plain = {};
  for (const [name, target] of targets('plain')) {
    await page.goto(base + target);
    plain[name] = await shape(page);
  }
  for (const v of hostile) {
    // A value's quotes and ";" reach SQL as the request gives them (%22, %27, %3B); a NUL never does.
    const stored = v.includes('\u0000') ? 'plain' : v.replaceAll('"', '%22').replaceAll("'", '%27').replaceAll(';', '%3B');
    if (v.includes('\u0000')) await store('plain');  // the value itself is never stored
    await store(v);
    for (const [name, target] of targets(v)) {
      if (v.includes('\u0000') && name.endsWith('error block')) continue;  // a NUL is never sent to SQL
      await page.goto(base + target);
      const got = await shape(page);
      check(got.tree === plain[name].tree && got.scripts === plain[name].scripts,
            `${name} <- ${JSON.stringify(v)}: the page's own elements and attributes only`);
      check(!got.pwned, `${name} <- ${JSON.stringify(v)}: no script of the value ran`);
      if (!target.includes('ctx') && !target.includes('rows') && !target.includes('rowsql')) continue;
      // Where every place reads the value back.
      const want = name === 'request' ? v.replaceAll('\u0000', '\uFFFD') : stored;
      const back = await readBack(page);
      const nul = v.includes('\u0000');  // HTML has no NUL: text shows U+FFFD, script keeps it
      for (const [where, value] of Object.entries(back)) {
        let expect = where === 'inString' || where === 'inQuotes' || where === 'handler' || where === 'query'
          ? (name === 'request' ? v : stored) : want;
        if (where === 'start') expect = /^\s*[a-z]+:/i.test(expect) && !/^(https?|mailto):/i.test(expect) ? 'about:invalid#unsafe' : null;
        if (expect === null) continue;  // the URL's start: percent-encoded, see the unit tests
        if (nul && where === 'uq') continue;
        check(value === expect, `${name} <- ${JSON.stringify(v)}: ${where} reads ${JSON.stringify(value)}`);
      }
    }
  }

  // Another site's page posts the site's form: refused, and nothing is saved.
  const count = async (db) => { await page.goto(`${base}/${db}/count.thtml`); return (await page.textContent('body')).trim(); };
  for (const db of ['shop', 'pg']) {
    const before = await count(db);
    await page.goto(`${other}/evil.html`);
    await page.evaluate((action) => { document.getElementById('evil').action = action; }, `${base}/${db}/save.thtml`);
    const [refused] = await Promise.all([page.waitForNavigation(), page.evaluate(() => document.getElementById('evil').submit())]);
    check(refused.status() === 403, `${db}: a post from another site is refused (${refused.status()})`);
    check(await count(db) === before, `${db}: and nothing was saved`);
    // The site's own form still saves.
    await page.goto(`${base}/${db}/form.thtml?mode=1`);
    await page.fill('input[name=v_NAME]', 'own');
    const [own] = await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
    check(own.status() === 200 && await page.isVisible('#saved'), `${db}: the site's own form saves`);
    check(Number(await count(db)) === Number(before) + 1, `${db}: one more row`);
    // A record entry page's IsExec link opened from another site deletes nothing.
    await page.goto(`${other}/evil.html`);
    const [exec] = await Promise.all([page.waitForNavigation(), page.evaluate((href) => { location.href = href; },
      `${base}/forms/rec._sdb?IsExec=1&A_MODE=del&ID=1`)]);
    check(exec.status() === 403 || db !== 'shop', `a record page's IsExec link from another site is refused (${exec.status()})`);
  }
  check(serverLines.some((l) => l.startsWith('Cross-site request refused: POST /shop/save.thtml')), 'the refusal is logged');
  // The replies' safe headers.
  const reply = await page.goto(`${base}/shop/count.thtml`);
  const headers = reply.headers();
  check(headers['x-content-type-options'] === 'nosniff' && headers['x-frame-options'] === 'SAMEORIGIN' &&
        headers['referrer-policy'] === 'strict-origin-when-cross-origin', 'a page carries the safe headers');
} catch (e) {
  check(false, `${e.message}`);
} finally {
  await browser.close();
  execFileSync(path.join(sourceDir, 'tests', 'dbgate', 'pg-server'), ['stop', pgDir], { stdio: 'inherit' });
  const code = await stopServer(server);
  check(code === 0, `server stopped with ${code}`);
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failures) console.log(serverLines.slice(-20).join('\n'));
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
