// A file path drawn so that a line breaks in it only after a "/": each piece between the breaks is
// kept whole while it fits on a line, and cut only where one name alone is longer than the line.
import { Fragment } from 'react';
import { useHomeFolder } from '../store/homeFolder';
import { pathParts, shownPath } from './paths';

export interface PathNameProps {
  path: string;
  /** Punctuation that follows the path in its sentence, kept on the line of its last name. */
  closing?: string;
  className?: string;
  testId?: string;
  /** Names the last piece (a backup's id, say) for the tests that look for it. */
  lastTestId?: string;
}

/** The path as it is given (a message's "~/…" or any other text). */
export function PathPieces({ path, closing = '', className, testId, lastTestId }: PathNameProps) {
  const parts = pathParts(path);
  return (
    <span className={className ? `vp-path ${className}` : 'vp-path'} data-testid={testId}>
      {parts.map((part, index) => (
        <Fragment key={index}>
          {index > 0 ? <wbr /> : null}
          {index === parts.length - 1 ? (
            <span className="vp-path-part" data-testid={lastTestId}>
              {part + closing}
            </span>
          ) : (
            <span className="vp-path-part">{part}</span>
          )}
        </Fragment>
      ))}
    </span>
  );
}

/** An absolute path the program answered with, shown under the home folder as "~/…". */
export function PathName(props: PathNameProps) {
  const home = useHomeFolder();
  return <PathPieces {...props} path={shownPath(props.path, home)} />;
}
