// SQLite's own error texts, which the program passes on inside its messages (a database it could
// not read, a restore that failed): English shows SQLite's words, a Chinese page the cause in its
// language with SQLite's words after it, as for the system's error texts.
import type { FeatureTexts } from './featureTexts';

const en = {
  sqliteErrorNotADatabase: "file is not a database",
  sqliteErrorMalformed: "database disk image is malformed",
  sqliteErrorLocked: "database is locked",
  sqliteErrorTableLocked: "database table is locked",
  sqliteErrorCannotOpen: "unable to open database file",
  sqliteErrorDiskIo: "disk I/O error",
  sqliteErrorReadOnly: "attempt to write a readonly database",
  sqliteErrorFull: "database or disk is full",
  sqliteErrorOutOfMemory: "out of memory",
  sqliteErrorAccessDenied: "access permission denied",
  sqliteErrorSchemaChanged: "database schema has changed",
  sqliteErrorLogic: "SQL logic error",
} as const;

export type SqliteErrorTextKey = keyof typeof en;

export const sqliteErrorTexts: FeatureTexts<SqliteErrorTextKey> = {
  en,
  'zh-CN': {
    sqliteErrorNotADatabase: "不是数据库文件",
    sqliteErrorMalformed: "数据库文件已损坏",
    sqliteErrorLocked: "数据库被其他程序锁定",
    sqliteErrorTableLocked: "数据表被锁定",
    sqliteErrorCannotOpen: "无法打开数据库文件",
    sqliteErrorDiskIo: "磁盘读写出错",
    sqliteErrorReadOnly: "数据库只读，无法写入",
    sqliteErrorFull: "数据库或磁盘已满",
    sqliteErrorOutOfMemory: "内存不足",
    sqliteErrorAccessDenied: "没有访问权限",
    sqliteErrorSchemaChanged: "数据库结构已改变",
    sqliteErrorLogic: "SQL 语句出错",
  },
  'zh-TW': {
    sqliteErrorNotADatabase: "不是資料庫檔案",
    sqliteErrorMalformed: "資料庫檔案已損毀",
    sqliteErrorLocked: "資料庫被其他程式鎖定",
    sqliteErrorTableLocked: "資料表被鎖定",
    sqliteErrorCannotOpen: "無法開啟資料庫檔案",
    sqliteErrorDiskIo: "磁碟讀寫出錯",
    sqliteErrorReadOnly: "資料庫為唯讀，無法寫入",
    sqliteErrorFull: "資料庫或磁碟已滿",
    sqliteErrorOutOfMemory: "記憶體不足",
    sqliteErrorAccessDenied: "沒有存取權限",
    sqliteErrorSchemaChanged: "資料庫結構已變更",
    sqliteErrorLogic: "SQL 陳述式出錯",
  },
};
