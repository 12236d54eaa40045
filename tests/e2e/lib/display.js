// A private X display (Xvfb) for tests of the desktop shell.
import { spawn } from 'node:child_process';

/** Starts Xvfb on a free display; resolves to { display, stop }. */
export function startDisplay({ size = '1920x1080x24', timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    let errors = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`Xvfb did not start: ${errors}`));
    }, timeoutMs);
    proc.stderr.on('data', (d) => { errors += d; });
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (!text.includes('\n')) return;
      clearTimeout(timer);
      const display = `:${text.trim()}`;
      resolve({
        display,
        stop: () => new Promise((done) => {
          if (proc.exitCode !== null) return done();
          proc.once('exit', () => done());
          proc.kill('SIGTERM');
        }),
      });
    });
    proc.once('error', (e) => { clearTimeout(timer); reject(e); });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      if (!text.includes('\n')) reject(new Error(`Xvfb exited with ${code}: ${errors}`));
    });
  });
}
