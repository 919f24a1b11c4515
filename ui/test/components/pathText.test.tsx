// A path in a text breaks only after a "/", and the punctuation right after it stays with its last
// name: a line of a toast never starts with "：" or ",", and "hist-en2" is never cut at its hyphen.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { PathText } from '../../src/components/PathText';
import { pathParts, shownPath } from '../../src/components/paths';

afterEach(cleanup);

/** The path's pieces as drawn: each one box, a break allowed only between them. */
function drawnPieces(container: HTMLElement): { pieces: string[]; breaksAfter: string[] } {
  const path = container.querySelector('.vp-path')!;
  const pieces = Array.from(path.querySelectorAll('.vp-path-part')).map((part) => part.textContent ?? '');
  const breaksAfter = Array.from(path.querySelectorAll('wbr')).map((wbr) => wbr.previousElementSibling?.textContent ?? '');
  return { pieces, breaksAfter };
}

describe('a path and what follows it', () => {
  it.each([
    ['a full-width colon', '未還原 ~/.codex/hist-zh-tw/config.toml：備份之後它又被改動。', ['~/.codex/', 'hist-zh-tw/', 'config.toml：'], '備份之後它又被改動。'],
    ['a sentence stop', 'Restored in part: ~/.cc-switch/cc-switch.db. Left out: p1.', ['~/.cc-switch/', 'cc-switch.db.'], ' Left out: p1.'],
    ['a comma and a blank', 'Files: /home/ada/.codex/config.toml, and more', ['/home/', 'ada/', '.codex/', 'config.toml,'], ' and more'],
    ['a closing bracket and a stop', '（~/.cc-switch/settings.json）。', ['~/.cc-switch/', 'settings.json）。'], ''],
    ['nothing after it', 'See ~/.codex/state_5.sqlite now', ['~/.codex/', 'state_5.sqlite'], ' now'],
  ])('keeps %s with the last name, and breaks only after a "/"', (_name, text, pieces, rest) => {
    const { container } = render(<PathText text={text} />);
    const drawn = drawnPieces(container);
    expect(drawn.pieces).toEqual(pieces);
    expect(drawn.breaksAfter.every((piece) => piece.endsWith('/'))).toBe(true);
    expect(drawn.breaksAfter).toHaveLength(pieces.length - 1);
    // Said once: the punctuation is not repeated after the path.
    expect(container.textContent).toBe(text);
    expect(container.textContent?.endsWith(rest)).toBe(true);
  });
});

describe('a path the program answered with', () => {
  it.each([
    ['under the home folder', '/tmp/j-1/home/.codex/config.toml', '/tmp/j-1/home', '~/.codex/config.toml'],
    ['the home folder itself', '/tmp/j-1/home', '/tmp/j-1/home/', '~'],
    ['beside the home folder, sharing its prefix', '/tmp/j-1/home-other/.codex', '/tmp/j-1/home', '/tmp/j-1/home-other/.codex'],
    ['outside the home folder', '/etc/hosts', '/tmp/j-1/home', '/etc/hosts'],
    ['with no home folder known', '/tmp/j-1/home/.codex', null, '/tmp/j-1/home/.codex'],
    ['with the root as home', '/etc/hosts', '/', '/etc/hosts'],
  ] as const)('is shown %s', (_name, path, home, shown) => {
    expect(shownPath(path, home)).toBe(shown);
  });

  it('splits into pieces that end at each "/" and give the path back', () => {
    expect(pathParts('~/.codex/backups_state/provider-sync/20261217-1')).toEqual(['~/.codex/', 'backups_state/', 'provider-sync/', '20261217-1']);
    expect(pathParts('/a//b/')).toEqual(['/a//', 'b/']);
    expect(pathParts('~/')).toEqual(['~/']);
    expect(pathParts('~')).toEqual(['~']);
    expect(pathParts('C:\\Users\\you\\config.toml')).toEqual(['C:\\Users\\you\\config.toml']);
  });
});
