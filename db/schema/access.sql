-- Mirelo schema for Access (through an Access ODBC driver). Created by "mirelo-server init-db".
CREATE TABLE TDept (
  DeptID INTEGER PRIMARY KEY,
  PID INTEGER,
  DeptName VARCHAR(60),
  IsDel VARCHAR(1),
  OrderNumber INTEGER
);
CREATE TABLE TUser (
  UserID INTEGER PRIMARY KEY,
  UserName VARCHAR(40),
  UserCode VARCHAR(20) UNIQUE,
  Psw VARCHAR(255),
  DeptID INTEGER,
  JobID INTEGER,
  LevelID INTEGER,
  SendID INTEGER,
  BoardID INTEGER,
  Flag VARCHAR(1),
  ThePosition INTEGER
);
CREATE TABLE TJob (
  JOBID INTEGER PRIMARY KEY,
  JOBName VARCHAR(30) UNIQUE
);
CREATE TABLE TLevel (
  LevelID INTEGER PRIMARY KEY,
  LevelName VARCHAR(30) UNIQUE
);
CREATE TABLE TSend (
  SendID INTEGER PRIMARY KEY,
  SendName VARCHAR(30)
);
CREATE TABLE TPlan (
  FromID INTEGER,
  ToID INTEGER
);
CREATE TABLE TMessage (
  ID COUNTER PRIMARY KEY,
  SendTime VARCHAR(30),
  Sender INTEGER,
  Receiver INTEGER,
  [Length] INTEGER,
  Font VARCHAR(40),
  Color INTEGER,
  [Size] INTEGER,
  Bold BIT,
  Italic BIT,
  Underline BIT,
  StrikeOut BIT,
  Content MEMO,
  Room VARCHAR(255),
  IsRead VARCHAR(1)
);
CREATE INDEX TMessage_Receiver ON TMessage (Receiver);
CREATE TABLE TMsg (
  ID COUNTER PRIMARY KEY,
  toObj INTEGER,
  fromObj VARCHAR(40),
  SendDate DATETIME,
  type INTEGER,
  Title VARCHAR(100),
  TrueFileName VARCHAR(255),
  FileName VARCHAR(255),
  Content MEMO,
  isread INTEGER,
  PlanID INTEGER
);
CREATE INDEX TMsg_toObj ON TMsg (toObj);
CREATE TABLE TBoard (
  ID INTEGER PRIMARY KEY,
  FromID INTEGER,
  FromName VARCHAR(40),
  WhoName VARCHAR(40),
  CreateDate DATETIME,
  HintDate DATETIME,
  typeid INTEGER,
  Title VARCHAR(100),
  TrueFileName VARCHAR(255),
  FileName VARCHAR(255),
  Content MEMO
);
CREATE TABLE TWork (
  WorkID INTEGER PRIMARY KEY,
  Title VARCHAR(100),
  trueFileName VARCHAR(255),
  FileName VARCHAR(255),
  Content MEMO,
  UserID INTEGER,
  UserName VARCHAR(40),
  CreateDate DATETIME,
  WorkDate DATETIME,
  TypeID INTEGER,
  DeptID INTEGER,
  Remark VARCHAR(255)
);
CREATE INDEX TWork_UserID ON TWork (UserID);
CREATE TABLE TUrl (
  ID INTEGER PRIMARY KEY,
  Url VARCHAR(255) UNIQUE,
  UrlName VARCHAR(100),
  Seq INTEGER,
  TypeID INTEGER
);
-- Accounts and departments that the company directory manages ([LDAP] in Server.ini): the entry's
-- DN, and the key of the department's entry (its entryUUID, or its path of names).
CREATE TABLE TDirUser (
  UserID INTEGER PRIMARY KEY,
  EntryDN MEMO
);
CREATE TABLE TDirDept (
  DeptID INTEGER PRIMARY KEY,
  EntryKey MEMO
);
