import { describe, expect, it } from 'vitest';
import { sortBackups } from '../../src/views/backups/useBackups';

const backup = (id: string, clientId: string, createdAt: string) => ({ id, clientId, createdAt, fileCount: 1 });

describe('backups list order and filter', () => {
  const list = [
    backup('a', 'claude-desktop', '2026-01-01T00:00:00Z'),
    backup('c', 'purify', '2026-01-02T00:00:00Z'),
    backup('b', 'codex-desktop', '2026-01-02T00:00:00Z'),
    backup('d', 'codex-desktop', ''),
  ];
  it.each([
    ['all, newest first, equal times by the greater id', 'all', ['c', 'b', 'a', 'd']],
    ['one client only', 'codex-desktop', ['b', 'd']],
    ['a client without backups', 'claude', []],
  ])('%s', (_name, filter, ids) => {
    expect(sortBackups(list, filter).map((item) => item.id)).toEqual(ids);
  });
});
