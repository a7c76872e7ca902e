-- The demo database that the alias "xe" of dbgate.ini names.
create table item (id integer primary key, name varchar(40) not null, price decimal(10,2), added date);
insert into item values (1, 'Tea', 3.50, '2026-11-02');
insert into item values (2, 'Coffee', 4.20, '2026-11-05');
insert into item values (3, 'Cocoa', 3.90, '2026-11-20');
insert into item values (4, 'Water', 1.00, null);
