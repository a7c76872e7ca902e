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

try {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();

  // The home page, then the list and its paging links.
  await page.goto(`${base}/`);
  check((await page.title()) === 'Tessera demo', 'home page');
  check(await page.isVisible('#mainmenu'), 'the MENU tag\'s box');
  await shot(page, 'home');

  await page.click('#to-products');
  await page.waitForURL('**/products.thtml');
  const first = await listNames(page);
  check(first.length === 5 && first[0] === 'Arabica', `list page 1: ${first.join(', ')}`);
  await shot(page, 'list-page-1');
  await page.click('#page2');
  await page.waitForURL('**/products.thtml?p=1*');
  const second = await listNames(page);
  check(second.length === 5 && !second.includes('Arabica'), `list page 2: ${second.join(', ')}`);
  await page.click('#page3');
  await page.waitForURL('**/products.thtml?p=2*');
  const third = await listNames(page);
  check(third.length === 5 && third.includes('Łódź Hot Chocolate'), `list page 3: ${third.join(', ')}`);
  await shot(page, 'list-page-3');

  // The detail page, reached through INCLUDE with params.
  await page.click('text=Robusta');
  check((await page.textContent('#detail-name')) === 'Robusta', 'detail page');
  await shot(page, 'detail');

  // Add a product through the DBFORM add form: a text, the drop-down list and the date field.
  await page.goto(`${base}/products.thtml`);
  await page.click('#add');
  await page.fill('input[name=v_NAME]', 'Browser Blend');
  await page.selectOption('select[name=v_CATEGORY_ID]', { label: 'Coffee' });
  await page.fill('input[name=v_PRICE]', '9.5');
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
  await page.locator('tr', { has: page.locator('a', { hasText: 'Browser Roast' }) }).locator('a.delete').click();
  check((await page.inputValue('input[type=submit]')) === 'Delete', 'the delete form');
  await shot(page, 'delete-form');
  await page.click('input[type=submit]');
  await page.waitForSelector('#saved');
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
  adder.once('dialog', (d) => d.dismiss());
  await adder.click('input[type=submit]');
  check(!adder.isClosed(), 'the dialog stays open while a required field is empty');
  await adder.fill('input[name=new_NAME]', 'Spices');
  await Promise.all([adder.waitForEvent('close', { timeout: 10000 }), page.waitForEvent('load'),
                     adder.click('input[type=submit]')]);
  categories = await categoryNames();
  check(categories.includes('Spices'), `record entry dialog added a category: ${categories.join(', ')}`);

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
