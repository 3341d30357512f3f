// What the title bar shows of the window: the launcher's version and whether it is maximised,
// re-read after every resize; replies may come out of order and the last query wins.
import { useEffect, useState } from 'preact/hooks';
import { appVersion, currentWindow } from '../bridge';

export function useWindowState() {
  const [version, setVersion] = useState('');
  const [maximised, setMaximised] = useState(false);

  useEffect(() => {
    appVersion().then(setVersion, () => {});

    let maxQuery = 0;
    const readMaximised = () => {
      const mine = ++maxQuery;
      currentWindow.isMaximized().then(
        (value) => {
          if (mine === maxQuery) setMaximised(value);
        },
        () => {},
      );
    };
    readMaximised();
    const stopResize = currentWindow.onResized(readMaximised);
    return () => {
      void stopResize.then((stop) => stop());
    };
  }, []);

  return { version, maximised };
}
