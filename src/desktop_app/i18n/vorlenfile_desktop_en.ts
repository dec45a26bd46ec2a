<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Main</name>
    <message>
        <source>VorlenFile</source>
        <translation>VorlenFile</translation>
    </message>
</context>
</TS>
