// A text whose file paths break only after a "/": no name in a path is cut at a hyphen or a dot,
// and the punctuation after a path stays with its last name.
import { Fragment } from 'react';
import { PathPieces } from './PathName';

// A path starts with "~/" or "/" at the start of a word, and runs to a blank or to punctuation
// that ends it in either language.
const pathPattern = /(?<![\w.:/-])~?\/[^\s，。：；（）()、“”「」"',;]+/g;

/** The text in pieces: each path apart from the words around it. */
export function pathPieces(text: string): { text: string; path: boolean }[] {
  const pieces: { text: string; path: boolean }[] = [];
  let last = 0;
  for (const match of text.matchAll(pathPattern)) {
    const start = match.index ?? 0;
    // A full stop that ends the sentence is not part of the path.
    const path = match[0].replace(/\.$/, '');
    if (start > last) pieces.push({ text: text.slice(last, start), path: false });
    pieces.push({ text: path, path: true });
    last = start + path.length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), path: false });
  return pieces;
}

// Punctuation that never starts a line: kept on the line of the path it follows.
const closingPunctuation = /^[：，。；、）」”:;,.)!?！？]+/;

export function PathText({ text }: { text: string }) {
  const pieces = pathPieces(text);
  return (
    <>
      {pieces.map((piece, index) => {
        if (!piece.path) {
          const previous = pieces[index - 1];
          const held = previous?.path ? (closingPunctuation.exec(piece.text)?.[0] ?? '') : '';
          return <Fragment key={index}>{piece.text.slice(held.length)}</Fragment>;
        }
        const next = pieces[index + 1];
        const closing = next && !next.path ? (closingPunctuation.exec(next.text)?.[0] ?? '') : '';
        return <PathPieces key={index} path={piece.text} closing={closing} />;
      })}
    </>
  );
}
