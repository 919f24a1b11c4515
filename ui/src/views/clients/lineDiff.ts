// The line difference a preview shows: by position, not a longest common subsequence, so that it
// stays predictable for the short configuration files it compares. Blank lines never show.

export type DiffKind = 'same' | 'removed' | 'added';

export interface DiffRow {
  kind: DiffKind;
  text: string;
}

function contentLines(content: string | null | undefined): string[] {
  return (content ?? '').split(/\r?\n/).filter((line) => line !== '');
}

export function lineDiff(oldText: string | null | undefined, newText: string | null | undefined): DiffRow[] {
  const before = contentLines(oldText);
  const after = contentLines(newText);
  const rows: DiffRow[] = [];
  for (let i = 0; i < Math.max(before.length, after.length); i++) {
    if (before[i] === after[i]) {
      rows.push({ kind: 'same', text: before[i] });
      continue;
    }
    if (i < before.length) rows.push({ kind: 'removed', text: before[i] });
    if (i < after.length) rows.push({ kind: 'added', text: after[i] });
  }
  return rows;
}

export type Tone = 'success' | 'warning' | 'danger' | 'info';

export function connectivityTone(state: unknown): Tone {
  if (state === 'healthy') return 'success';
  if (state === 'degraded') return 'warning';
  if (state === 'unreachable') return 'danger';
  return 'info';
}

/** The last part of a path, whichever separator it uses. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}
