// A path in a text is kept whole, and the punctuation right after it stays on its line: a line of
// a toast never starts with "：" or "," because the path before it moved down whole.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { PathText } from '../../src/components/PathText';

afterEach(cleanup);

describe('a path and what follows it', () => {
  it.each([
    ['a full-width colon', '未還原 ~/.codex/config.toml：備份之後它又被改動。', '~/.codex/config.toml', '：', '備份之後它又被改動。'],
    ['a sentence stop', 'Restored in part: ~/.cc-switch/cc-switch.db. Left out: p1.', '~/.cc-switch/cc-switch.db', '.', ' Left out: p1.'],
    ['a comma and a blank', 'Files: /home/ada/.codex/config.toml, and more', '/home/ada/.codex/config.toml', ',', ' and more'],
    ['a closing bracket and a stop', '（~/.cc-switch/settings.json）。', '~/.cc-switch/settings.json', '）。', ''],
  ])('keeps %s with the path', (_name, text, path, stop, rest) => {
    const { container } = render(<PathText text={text} />);
    const joined = container.querySelector('.vp-path-join');
    expect(joined?.querySelector('.vp-path')?.textContent).toBe(path);
    expect(joined?.textContent).toBe(path + stop);
    // Said once: the punctuation is not repeated after the join.
    expect(container.textContent).toBe(text);
    expect(container.textContent?.endsWith(rest)).toBe(true);
  });

  it.each([
    ['a blank after the path', 'See ~/.codex/config.toml now'],
    ['the path at the end', 'See ~/.codex/config.toml'],
  ])('joins nothing with %s', (_name, text) => {
    const { container } = render(<PathText text={text} />);
    expect(container.querySelector('.vp-path-join')).toBeNull();
    expect(container.querySelector('.vp-path')?.textContent).toBe('~/.codex/config.toml');
    expect(container.textContent).toBe(text);
  });
});
