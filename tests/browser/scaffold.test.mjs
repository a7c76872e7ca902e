// Drives the pages that `tessera scaffold` writes in Chromium: the demo's products and
// categories over SQLite, scaffolded into an empty site, then listed, paged, sorted, edited,
// added to and deleted from, each change read back from the database file.
// Usage: node scaffold.test.mjs SOURCE_DIR BINARY_DIR. Exits 0 when every step passed, else 1.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServer, stopServer } from './server.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const [sourceDir, binaryDir] = process.argv.slice(2);
const shots = path.join(binaryDir, 'tests', 'browser', 'scaffold-screenshots');
fs.rmSync(shots, { recursive: true, force: true });
fs.mkdirSync(shots, { recursive: true });

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
}

// A program folder of its own with the demo's catalogue, and an empty site.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessera-scaffold-'));
const prog = path.join(tmp, 'prog');
const web = path.join(tmp, 'site', 'web');
fs.mkdirSync(path.join(prog, 'data'), { recursive: true });
fs.mkdirSync(web, { recursive: true });
fs.copyFileSync(path.join(binaryDir, 'tessera'), path.join(prog, 'tessera'));
fs.chmodSync(path.join(prog, 'tessera'), 0o755);
fs.cpSync(path.join(binaryDir, 'lib-db'), path.join(prog, 'lib-db'), { recursive: true });
fs.writeFileSync(path.join(prog, 'lib-db', 'dbgate.ini'), '[databases]\ncatalog=sqlite:data/catalog.db\n');
fs.writeFileSync(path.join(prog, 'tessera.ini'), '[Main]\nSite_Charset=utf-8\n');
const db = path.join(prog, 'data', 'catalog.db');
execFileSync('sqlite3', [db], { input: fs.readFileSync(path.join(sourceDir, 'examples', 'demo', 'catalog.sql')) });
const sql = (text) => execFileSync('sqlite3', [db, text]).toString().trim();
for (const table of ['categories', 'products'])
  execFileSync(path.join(prog, 'tessera'), ['scaffold', '--connect', 'dblib:dbgate,sid:catalog', '--table', table,
    '--out', web, '--site-charset', 'utf-8'], { stdio: 'inherit' });

const { server, port } = await startServer(path.join(prog, 'tessera'), ['--root', path.join(tmp, 'site')],
  path.join(tmp, 'home'));
const base = `http://127.0.0.1:${port}`;

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-dev-shm-usage'],
});
let step = 0;
const shot = (page, name) =>
  page.screenshot({ path: path.join(shots, `${String(++step).padStart(2, '0')}-${name}.png`), fullPage: true });
// The names in the list's current page (the second cell of each row).
const names = (page) => page.$$eval('#rows tr td:nth-child(2)', (cells) => cells.map((c) => c.textContent));

try {
  const context = await browser.newContext();
  context.setDefaultTimeout(10000);
  const page = await context.newPage();

  await page.goto(`${base}/products-list.thtml`);
  const first = await names(page);
  check(first.length === 10 && first[0] === 'Assam', `list page 1 by key: ${first.join(', ')}`);
  await shot(page, 'list');
  await page.click('#pages a.page:text("2")');
  await page.waitForURL('**page=1');
  const second = await names(page);
  check(second.length === 5 && second.includes('Łódź Hot Chocolate'), `list page 2: ${second.join(', ')}`);
  await page.click('th a.sort:text("Name")');
  await page.waitForURL('**sort=NAME');
  const sorted = await names(page);
  check(sorted[0] === 'Arabica' && sorted[1] === 'Assam', `sorted by name: ${sorted.slice(0, 3).join(', ')}`);
  await shot(page, 'sorted');

  // Edit the first row: its name and, through the drop-down of category names, its category.
  await page.goto(`${base}/products-list.thtml`);
  await page.click('#rows tr:nth-child(2) form.edit button');
  await page.waitForURL('**products-edit.thtml?mode=2&k_ID=1');
  check((await page.inputValue('input[name=v_NAME]')) === 'Assam', 'edit form holds the row');
  await page.fill('input[name=v_NAME]', 'Assam Gold');
  await page.selectOption('select[name=v_CATEGORY_ID]', { label: 'Coffee' });
  await shot(page, 'edit');
  await page.click('input[type=submit]');
  await page.waitForLoadState();
  check(sql('select name, category_id from products where id = 1') === 'Assam Gold|2', 'edit stored');

  // Add a row from the list's link.
  await page.goto(`${base}/products-list.thtml`);
  await page.click('#add');
  await page.fill('input[name=v_NAME]', "O'Neil Oolong");
  await page.selectOption('select[name=v_CATEGORY_ID]', { label: 'Tea' });
  await page.fill('input[name=v_PRICE]', '3.3');
  await page.fill('input[name=v_ADDED]', '06-01-2027');
  await shot(page, 'add');
  await page.click('input[type=submit]');
  await page.waitForLoadState();
  check(sql("select category_id, price, added from products where name = 'O''Neil Oolong'") === '1|3.3|2027-01-06',
    'add stored');

  // Delete the second row after its confirmation page.
  await page.goto(`${base}/products-list.thtml`);
  await page.click('#rows tr:nth-child(3) form.delete button');
  await page.waitForURL('**products-delete.thtml?k_ID=2');
  check(await page.isVisible('text=Delete this row?'), 'delete asks first');
  await shot(page, 'delete');
  await page.click('input[type=submit]');
  await page.waitForLoadState();
  check(sql('select count(*) from products where id = 2') === '0', 'delete stored');
  check(sql('select count(*) from products') === '15', 'the other rows stay');

  await page.goto(`${base}/categories-list.thtml?sort=NAME`);
  check((await names(page)).join(',') === 'Cocoa,Coffee,Tea', 'the categories\' list');
} catch (e) {
  console.log(`FAIL ${e.stack}`);
  failures++;
} finally {
  await browser.close();
  await stopServer(server);
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(failures ? `${failures} step(s) failed` : 'all steps passed');
process.exit(failures ? 1 : 0);
