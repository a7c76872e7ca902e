-- The demo's product catalogue: categories and their products. scripts/demo-setup loads it into
-- data/catalog.db under the program folder when the file is missing, or into the PostgreSQL
-- database of DEMO_DB=postgres when its tables are missing (with serial keys there).
create table categories (id integer primary key, name varchar(40) not null);
create table products (
  id integer primary key,
  name varchar(40) not null,
  category_id integer references categories (id),
  price numeric(10, 2),
  added date
);
insert into categories values (1, 'Tea');
insert into categories values (2, 'Coffee');
insert into categories values (3, 'Cocoa');
insert into products values (1, 'Assam', 1, 4.50, '2026-10-01');
insert into products values (2, 'Darjeeling', 1, 6.20, '2026-10-03');
insert into products values (3, 'Earl Grey', 1, 3.90, '2026-10-07');
insert into products values (4, 'Green Sencha', 1, 5.10, '2026-10-12');
insert into products values (5, 'Arabica', 2, 7.80, '2026-10-15');
insert into products values (6, 'Robusta', 2, 5.40, '2026-10-20');
insert into products values (7, 'Espresso Blend', 2, 8.90, '2026-11-02');
insert into products values (8, 'Decaf', 2, 6.60, '2026-11-05');
insert into products values (9, 'Dark Cocoa', 3, 4.20, '2026-11-09');
insert into products values (10, 'Milk Cocoa', 3, 3.70, '2026-11-14');
insert into products values (11, 'Spiced Cocoa', 3, 4.90, '2026-11-20');
insert into products values (12, 'Chai', 1, 4.00, '2026-11-28');
-- The site is UTF-8: names with letters outside code page 1251.
insert into products values (13, 'Matcha 抹茶', 1, 9.80, '2026-12-01');
insert into products values (14, 'Łódź Hot Chocolate', 3, 5.30, '2026-12-02');
insert into products values (15, 'Győr Őszi Blend', 1, 5.60, '2026-12-03');
