// Drives the demo site in Chromium, and Debian's Adminer beside it: the real program serves a copy
// of examples/demo on a free loopback port, and each step leaves a screenshot in
// BINARY_DIR/tests/browser/screenshots.
// Usage: node demo.test.mjs SOURCE_DIR BINARY_DIR. Exits 0 when every step passed, else 1.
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
const shots = path.join(binaryDir, 'tests', 'browser', 'screenshots');
fs.rmSync(shots, { recursive: true, force: true });
fs.mkdirSync(shots, { recursive: true });

let failures = 0;
const skipped = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

// A program folder of its own (the program, its libraries, the demo database and settings) and
// a copy of the demo site, so the run never touches the checked-in files or the build's ones.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessera-browser-'));
const prog = path.join(tmp, 'prog');
const site = path.join(tmp, 'site');
fs.mkdirSync(prog);
fs.copyFileSync(path.join(binaryDir, 'tessera'), path.join(prog, 'tessera'));
fs.chmodSync(path.join(prog, 'tessera'), 0o755);
for (const lib of ['lib-db', 'lib-tag', 'lib-php']) {
  const from = path.join(binaryDir, lib);
  if (fs.existsSync(from)) fs.cpSync(from, path.join(prog, lib), { recursive: true });
}
fs.cpSync(path.join(sourceDir, 'examples', 'demo'), site, { recursive: true });
for (const generated of ['sessions']) fs.rmSync(path.join(site, generated), { recursive: true, force: true });
execFileSync(path.join(sourceDir, 'scripts', 'demo-setup'), [prog], { stdio: 'inherit' });
// Debian's Adminer beside the demo: an existing PHP application, one file in the web folder.
const adminerConf = '/etc/adminer/conf.php';
fs.writeFileSync(path.join(site, 'web', 'adminer.php'), `<?php include '${adminerConf}';`);

const { server, port, lines: serverLines } = await startServer(
  path.join(prog, 'tessera'), ['--ini', path.join(prog, 'demo.ini'), '--root', site], path.join(tmp, 'home'));
const base = `http://127.0.0.1:${port}`;
console.log(`server listening on ${base}`);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update',
         '--disable-dev-shm-usage'],
});
let pgDir = null;  // the PostgreSQL server's folder once it runs
// A loopback port that was free a moment ago.
const freePort = () => new Promise((resolve) => {
  const probe = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => resolve(port));
  });
});
let step = 0;
async function shot(page, name) {
  step++;
  await page.screenshot({ path: path.join(shots, `${String(step).padStart(2, '0')}-${name}.png`), fullPage: true });
}
// The names in the product list's current page.
const listNames = (page) => page.$$eval('table.list tr td:first-child a', (as) => as.map((a) => a.textContent));
// A value read straight from the demo's database.
const catalog = path.join(prog, 'data', 'catalog.db');
const fromTable = (sql) => execFileSync('sqlite3', ['-batch', '-noheader', catalog, sql]).toString().replace(/\n$/, '');
// The pager: the page numbers it links and the one it marks as the current page.
const pager = (page) => page.$$eval('p.pages a, p.pages b', (els) =>
  els.map((e) => (e.tagName === 'B' && e.getAttribute('aria-current') === 'page' ? `[${e.textContent}]` : e.textContent)).join(' '));

try {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();

  // The home page, then the list and its paging links.
  await page.goto(`${base}/`);
  check((await page.title()) === 'Tessera demo', 'home page');
  check(await page.isVisible('#mainmenu'), 'the MENU tag\'s box');
  const menuBox = await page.locator('#mainmenu').boundingBox();
  const overlaps = [];
  for (const other of ['h1', 'ul.features', 'img']) {
    const b = await page.locator(other).first().boundingBox();
    if (b && menuBox.x < b.x + b.width && b.x < menuBox.x + menuBox.width &&
        menuBox.y < b.y + b.height && b.y < menuBox.y + menuBox.height) overlaps.push(other);
  }
  check(overlaps.length === 0, `the MENU box overlaps nothing: ${overlaps.join(', ') || 'none'}`);
  await shot(page, 'home');

  // The session page, with sessions on as its link promises.
  await page.click('text=The session page');
  const sessionId = await page.textContent('table tr:first-child td:nth-child(2)').catch(() => '');
  check(/^\S+$/.test(sessionId || ''), `the session page shows a session: ${sessionId}`);
  await page.goto(`${base}/`);

  await page.click('#to-products');
  await page.waitForURL('**/products.thtml');
  const first = await listNames(page);
  check(first.length === 5 && first[0] === 'Arabica', `list page 1: ${first.join(', ')}`);
  check((await pager(page)) === '[1] 2 3', `the pager from the row count, page 1 marked: ${await pager(page)}`);
  await shot(page, 'list-page-1');
  await page.click('#page2');
  await page.waitForURL('**/products.thtml?*p=1*');
  const second = await listNames(page);
  check(second.length === 5 && !second.includes('Arabica'), `list page 2: ${second.join(', ')}`);
  await page.click('#page3');
  await page.waitForURL('**/products.thtml?*p=2*');
  const third = await listNames(page);
  // Names in the order of the site's language: Ł with the L's, not after the Z's.
  check(third.length === 5 && third[0] === 'Łódź Hot Chocolate' && third[4] === 'Spiced Cocoa',
        `list page 3: ${third.join(', ')}`);
  check((await pager(page)) === '1 2 [3]', `page 3 marked: ${await pager(page)}`);
  await shot(page, 'list-page-3');

  // The detail page, reached through INCLUDE with params.
  await page.click('text=Robusta');
  check((await page.textContent('#detail-name')) === 'Robusta', 'detail page');
  await shot(page, 'detail');

  // An add form the browser refuses first (a required name), then one sent past the browser's
  // checks with an empty name, "abc" as the price and a day that does not exist: the server
  // refuses it, names each field next to the form, and the form keeps what was typed.
  await page.goto(`${base}/products.thtml`);
  await page.click('#add');
  check(await page.$eval('input[name=v_NAME]', (i) => i.required && i.maxLength === 40), 'the name is required, 40 at most');
  await page.fill('input[name=v_PRICE]', 'abc');
  await page.type('input[name=v_ADDED]', '31-02-2027');
  check(!(await page.$eval('fieldset.dbform form', (f) => f.checkValidity())), 'the browser\'s own check comes first');
  await page.$eval('fieldset.dbform form', (f) => { f.noValidate = true; });
  await page.click('input[type=submit]');
  await page.waitForSelector('#refusal:not(:empty)');
  const refusal = await page.textContent('#refusal');
  check(refusal.includes('Name: a value is required') && refusal.includes('Price: not a number') &&
        refusal.includes('not a date'), `the server refuses the add and names the fields: ${refusal}`);
  check((await page.inputValue('input[name=v_PRICE]')) === 'abc' && (await page.inputValue('input[name=v_ADDED]')) === '31-02-2027',
        'the refused form keeps what was typed');
  check(fromTable("select count(*) from products where name = '' or name is null") === '0', 'nothing was stored');
  await shot(page, 'add-refused');

  // The corrected add: a text, the drop-down list and the date field.
  await page.fill('input[name=v_NAME]', 'Browser Blend');
  await page.selectOption('select[name=v_CATEGORY_ID]', { label: 'Coffee' });
  await page.fill('input[name=v_PRICE]', '9.5');
  await page.fill('input[name=v_ADDED]', '');
  await page.click('#a_c_ADDED');  // the calendar link fills in today
  const today = await page.inputValue('input[name=v_ADDED]');
  check(/^\d\d-\d\d-\d{4}$/.test(today), `date field filled by the calendar link: ${today}`);
  await page.fill('input[name=v_ADDED]', '');
  await page.type('input[name=v_ADDED]', '24x-12-2026');  // the key filter drops the "x"
  check((await page.inputValue('input[name=v_ADDED]')) === '24-12-2026', 'date field takes only digits and "-"');
  await shot(page, 'add-form');
  await page.click('input[type=submit]');
  await page.waitForSelector('#saved');
  await shot(page, 'added');
  // Sixteen products now: the pager grows a fourth page, which holds the last name.
  await page.goto(`${base}/products.thtml`);
  check((await pager(page)) === '[1] 2 3 4', `the pager after the add: ${await pager(page)}`);
  await page.click('#page4');
  await page.waitForURL('**/products.thtml?*p=3*');
  const fourth = await listNames(page);
  check(fourth.length === 1 && fourth[0] === 'Spiced Cocoa', `list page 4: ${fourth.join(', ')}`);

  // Find it in the list of its category, edit it, then delete it.
  await page.goto(`${base}/products.thtml?cat=2`);
  let names = await listNames(page);
  check(names.includes('Browser Blend'), `the new product is in the list: ${names.join(', ')}`);
  const row = page.locator('tr', { has: page.locator('a', { hasText: 'Browser Blend' }) });
  check((await row.locator('td').nth(3).textContent()) === '2026-12-24', 'its date was stored');
  await shot(page, 'found');
  await row.locator('a.edit').click();
  check((await page.inputValue('input[name=v_ADDED]')) === '24-12-2026', 'the edit form shows the date');
  check((await page.$eval('select[name=v_CATEGORY_ID]', (s) => s.options[s.selectedIndex].text)) === 'Coffee',
        'the edit form selects the category');
  await page.fill('input[name=v_NAME]', 'Browser Roast');
  await shot(page, 'edit-form');
  await page.click('input[type=submit]');
  await page.waitForSelector('#saved');
  await page.goto(`${base}/products.thtml?cat=2`);
  names = await listNames(page);
  check(names.includes('Browser Roast') && !names.includes('Browser Blend'), `edited: ${names.join(', ')}`);
  await shot(page, 'edited');
  // The delete form, open twice: the second delete finds the record gone and says so.
  const deleteLink = page.locator('tr', { has: page.locator('a', { hasText: 'Browser Roast' }) }).locator('a.delete');
  const again = await context.newPage();
  await again.goto(`${base}${await deleteLink.getAttribute('href')}`);
  await deleteLink.click();
  check((await page.inputValue('input[type=submit]')) === 'Delete', 'the delete form');
  await shot(page, 'delete-form');
  await page.click('input[type=submit]');
  await page.waitForSelector('#saved');
  await again.click('input[type=submit]');
  await again.waitForSelector('#unchanged');
  check((await again.textContent('#unchanged')).startsWith('No such product'), 'a delete of a deleted record is no "saved"');
  await shot(again, 'deleted-twice');
  await again.close();
  await page.goto(`${base}/products.thtml?cat=2`);
  names = await listNames(page);
  check(!names.includes('Browser Roast') && names.length === 4, `deleted: ${names.join(', ')}`);

  // A name with letters outside code page 1251 (the site is UTF-8): shown, edited through the
  // DBFORM edit form and DBACTION, and saved back unchanged.
  const matcha = 'Matcha 抹茶';
  await page.goto(`${base}/products.thtml?cat=1&p=1`);
  names = await listNames(page);
  check(names.includes(matcha), `a UTF-8 name in the list: ${names.join(', ')}`);
  await page.locator('tr', { has: page.locator('a', { hasText: matcha }) }).locator('a.edit').click();
  check((await page.inputValue('input[name=v_NAME]')) === matcha, 'the edit form shows the UTF-8 name');
  await page.fill('input[name=v_PRICE]', '9.9');
  await shot(page, 'utf8-edit-form');
  await page.click('input[type=submit]');
  await page.waitForSelector('#saved');
  await page.goto(`${base}/products.thtml?cat=1&p=1`);
  const saved = page.locator('tr', { has: page.locator('a', { hasText: matcha }) });
  check((await saved.locator('td').first().textContent()) === matcha &&
        (await saved.locator('td').nth(2).textContent()) === '9.90',
        `the UTF-8 name was saved back unchanged: ${await saved.locator('td').first().textContent()}`);
  await shot(page, 'utf8-saved');

  // The record entry dialog of a category.
  await page.goto(`${base}/categories.thtml`);
  const coffee = page.locator('tr', { has: page.locator('a', { hasText: 'Coffee' }) });
  const [dialog] = await Promise.all([page.waitForEvent('popup'), coffee.locator('a.dialog').click()]);
  await dialog.waitForLoadState();
  check((await dialog.inputValue('input[name=new_NAME]')) === 'Coffee', 'record entry dialog shows the record');
  check((await dialog.textContent('legend')) === 'Edit the category', 'record entry dialog legend');
  await shot(dialog, 'record-dialog');
  // Saving runs the update, reloads the list behind the dialog and closes the dialog.
  const categoryNames = async () => page.$$eval('table.list td:first-child a', (as) => as.map((a) => a.textContent));
  await dialog.fill('input[name=new_NAME]', 'Coffee Beans');
  await Promise.all([dialog.waitForEvent('close', { timeout: 10000 }), page.waitForEvent('load'),
                     dialog.click('input[type=submit]')]);
  let categories = await categoryNames();
  check(categories.includes('Coffee Beans') && !categories.includes('Coffee'),
        `record entry dialog saved the change: ${categories.join(', ')}`);
  // A new category through the same dialog in its insert mode; a required field left empty
  // keeps the dialog open.
  const [adder] = await Promise.all([page.waitForEvent('popup'), page.click('#new-category')]);
  await adder.waitForLoadState();
  check(await adder.$eval('input[name=new_NAME]', (i) => i.required), 'the dialog\'s name is required');
  // Past the browser's own check, the dialog's script says so in the dialog's language.
  await adder.$eval('form', (f) => { f.noValidate = true; });
  let alerted = '';
  adder.once('dialog', (d) => { alerted = d.message(); d.dismiss(); });
  await adder.click('input[type=submit]');
  check(!adder.isClosed() && alerted === 'Please fill in all required fields.',
        `the dialog stays open while a required field is empty: "${alerted}"`);
  // Past the script too, the server refuses and tells why in the dialog.
  await adder.$eval('form', (f) => { f.onsubmit = null; });
  await adder.$eval('input[name=new_NAME]', (i) => { i.removeAttribute('maxlength'); i.value = 'x'.repeat(41); });
  await Promise.all([adder.waitForNavigation(), adder.click('input[type=submit]')]);
  check((await adder.textContent('#outcome')) === 'Please correct: Name: longer than 40 characters',
        `the server refuses a long name in the dialog: ${await adder.textContent('#outcome')}`);
  check(fromTable('select count(*) from categories where length(name) > 40') === '0', 'nothing was stored');
  await adder.fill('input[name=new_NAME]', 'Spices');
  await Promise.all([adder.waitForEvent('close', { timeout: 10000 }), page.waitForEvent('load'),
                     adder.click('input[type=submit]')]);
  categories = await categoryNames();
  check(categories.includes('Spices'), `record entry dialog added a category: ${categories.join(', ')}`);

  // A dialog opened by a link with IsExec shows the dialog and changes nothing.
  const linked = await context.newPage();
  await linked.goto(`${base}/forms/category._sdb?A_LANG=eng&IsExec=1&A_MODE=del&old_ID=1`);
  check((await linked.textContent('legend')) === 'Delete the category' && fromTable('select count(*) from categories where id = 1') === '1',
        'a GET with IsExec only shows the dialog');
  await linked.close();

  // A name of two lines (stored through the dialog's own post): the dialog shows it in a
  // textarea, and saving it twice without a change keeps it byte for byte.
  const stored = await context.request.post(`${base}/forms/category._sdb`, {
    form: { IsExec: '1', A_MODE: 'upd', A_LANG: 'eng', old_ID: '3', new_NAME: 'Cocoa\r\nand chocolate' } });
  check((await stored.text()).includes('>Saved.</p>'), 'a two-line name stored');
  const twoLines = fromTable('select hex(name) from categories where id = 3');
  for (const round of [1, 2]) {
    await page.reload();
    const cocoa = page.locator('tr', { has: page.locator('a', { hasText: 'and chocolate' }) });
    const [edit] = await Promise.all([page.waitForEvent('popup'), cocoa.locator('a.dialog').click()]);
    await edit.waitForLoadState();
    check((await edit.inputValue('textarea[name=new_NAME]')) === 'Cocoa\nand chocolate', `save ${round}: the dialog shows both lines`);
    if (round === 1) await shot(edit, 'two-line-dialog');
    await Promise.all([edit.waitForEvent('close', { timeout: 10000 }), page.waitForEvent('load'),
                       edit.click('input[type=submit]')]);
    check(fromTable('select hex(name) from categories where id = 3') === twoLines, `save ${round} keeps the name as it was`);
  }

  // A category edit with quotes, a semicolon and letters outside code page 1251, read back from
  // the table as typed.
  const oneil = 'O\'Neil "x"; Łódź';
  await page.reload();
  const tea = page.locator('tr', { has: page.locator('a', { hasText: 'Tea' }) });
  const [teaDialog] = await Promise.all([page.waitForEvent('popup'), tea.locator('a.dialog').click()]);
  await teaDialog.waitForLoadState();
  await teaDialog.fill('input[name=new_NAME]', oneil);
  await Promise.all([teaDialog.waitForEvent('close', { timeout: 10000 }), page.waitForEvent('load'),
                     teaDialog.click('input[type=submit]')]);
  check(fromTable('select name from categories where id = 1') === oneil,
        `the dialog stored the name as typed: ${fromTable('select name from categories where id = 1')}`);
  categories = await categoryNames();
  check(categories.includes(oneil), `the list shows it as typed: ${categories.join(', ')}`);
  await shot(page, 'categories-saved');

  // The PHP page: its eject tag hands "label" and "category" to the tags after it.
  // A build whose server runs no PHP pages yet answers a short message instead of the page:
  // that step is then reported as skipped, not passed.
  const php = await page.goto(`${base}/stock.php?category=2`);
  if (!(await php.text()).includes('<html')) {
    skipped.push('PHP page (this build runs no PHP pages)');
  } else {
    const label = await page.textContent('#label');
    check(label === 'coffee', `PHP page passes its parameter back: "${label}"`);
    names = await listNames(page);
    check(names.length === 4 && names.includes('Arabica'), `PHP page's SQL2 rows: ${names.join(', ')}`);
  }
  await shot(page, 'php');

  // The gateway program gets the request in its environment.
  await page.goto(`${base}/cgi-bin/about.exe?topic=demo`);
  check((await page.textContent('#env')).includes('QUERY_STRING=topic=demo'), 'gateway program');
  await shot(page, 'gateway');

  // The demo over HTTPS: the page and everything it loads come over HTTP/2 on one connection.
  const cert = path.join(prog, 'cert');
  fs.mkdirSync(cert);
  execFileSync('sh', ['-c', 'openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key ' +
    '-out CAcert.pem && openssl req -newkey rsa:2048 -subj /CN=localhost -passout pass:phrase -keyout WSSkey.pem ' +
    '-out req.pem && openssl x509 -req -in req.pem -CA CAcert.pem -CAkey ca.key -CAcreateserial -days 2 ' +
    '-out WSScert.pem'], { cwd: cert, stdio: 'ignore' });
  const tlsIni = path.join(prog, 'tls.ini');
  fs.writeFileSync(tlsIni, fs.readFileSync(path.join(prog, 'demo.ini'), 'latin1')
    .replace(/^\[Main\]\r?\n/m, '[Main]\ncbSSL_Checked=True\nSSL_KeyPassword=phrase\n'), 'latin1');
  const secure = await startServer(path.join(prog, 'tessera'), ['--ini', tlsIni, '--root', site], path.join(tmp, 'home'));
  try {
    const tlsContext = await browser.newContext({ ignoreHTTPSErrors: true });
    const tlsPage = await tlsContext.newPage();
    await tlsPage.goto(`https://127.0.0.1:${secure.port}/products.thtml`);
    check((await listNames(tlsPage)).length === 5, 'the list over HTTPS');
    const protocols = await tlsPage.evaluate(() => performance.getEntries()
      .filter((e) => e.nextHopProtocol !== undefined).map((e) => `${e.name} ${e.nextHopProtocol}`));
    check(protocols.length > 1 && protocols.every((p) => p.endsWith(' h2')),
          `the page and what it loads came over HTTP/2: ${protocols.join(', ')}`);
    await shot(tlsPage, 'https-h2');
    await tlsContext.close();
  } finally {
    check((await stopServer(secure.server)) === 0, 'the HTTPS server stopped');
  }

  // Adminer logs in to a PostgreSQL server of the test's own through its form, follows its
  // redirect with its session cookie, lists a table's rows and inserts one.
  if (!fs.existsSync(adminerConf)) {
    skipped.push('Adminer (the adminer package is not installed)');
  } else if (process.env.TESSERA_SANITIZED === '1') {
    // The sanitizer build's PHP engine runs without PHP's shared extensions (they are opened
    // with RTLD_DEEPBIND, which the address sanitizer refuses), so it has no PostgreSQL driver.
    skipped.push('Adminer (the sanitizer build has no PHP extensions)');
  } else {
    const pgPort = await freePort();
    pgDir = path.join(tmp, 'pg');
    fs.mkdirSync(pgDir);
    fs.chmodSync(tmp, 0o755);  // the server runs as the postgres user when the test runs as root
    execFileSync(path.join(sourceDir, 'tests', 'dbgate', 'pg-server'), ['start', pgDir, String(pgPort)], { stdio: 'inherit' });
    execFileSync('psql', ['-h', '127.0.0.1', '-p', String(pgPort), '-U', 'tessera', '-d', 'shop', '-q', '-c',
                          "create table items (id serial primary key, name text not null);" +
                          " insert into items (name) values ('apple'), ('pear')"],
                 { env: { ...process.env, PGPASSWORD: 'secret' } });
    await page.goto(`${base}/adminer.php`);
    await page.selectOption('select[name="auth[driver]"]', 'pgsql');
    await page.fill('input[name="auth[server]"]', `127.0.0.1:${pgPort}`);
    await page.fill('input[name="auth[username]"]', 'tessera');
    await page.fill('input[name="auth[password]"]', 'secret');
    await page.fill('input[name="auth[db]"]', 'shop');
    await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Login]')]);
    check((await page.content()).includes('Logout'), 'Adminer: logged in through its form and redirect');
    const table = `${base}/adminer.php?pgsql=127.0.0.1:${pgPort}&username=tessera&db=shop&ns=public`;
    await page.goto(`${table}&select=items`);
    let text = await page.textContent('body');
    check(text.includes('apple') && text.includes('pear'), 'Adminer: lists the rows');
    await page.goto(`${table}&edit=items`);
    await page.fill('[name="fields[name]"]', 'plum');
    await Promise.all([page.waitForNavigation(), page.click('input[type=submit][value=Save]')]);
    text = await page.textContent('body');
    check(text.includes('plum') && text.includes('apple'), 'Adminer: inserts a row');
    await shot(page, 'adminer');
  }
} catch (e) {
  check(false, `step ${step + 1}: ${e.message}`);
} finally {
  await browser.close();
  if (pgDir) execFileSync(path.join(sourceDir, 'tests', 'dbgate', 'pg-server'), ['stop', pgDir], { stdio: 'inherit' });
  const code = await stopServer(server);
  check(code === 0, `server stopped with ${code}`);
  fs.rmSync(tmp, { recursive: true, force: true });
}
if (failures) console.log(serverLines.slice(-40).join('\n'));
for (const what of skipped) console.log(`skip ${what}`);
console.log(failures ? `${failures} step(s) failed; screenshots in ${shots}` : `all steps passed; screenshots in ${shots}`);
process.exit(failures ? 1 : 0);
