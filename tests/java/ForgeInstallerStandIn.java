import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;

// Stands in for the Forge installer in tests: run as `java -jar <jar> --installClient <runtime>`,
// it does what the test wrote into <runtime>/forge-stand-in/ and exits.
//   mode        ok (default) | fail | hang | nofile
//                 hang: writes its process id to forge-stand-in/pid, says "hanging" and sleeps
//   version-id  the Forge version id to install (mode ok)
//   version.json  the Forge version file to write (mode ok)
public final class ForgeInstallerStandIn {
  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--installClient")) {
      System.err.println("usage: --installClient <folder>");
      System.exit(2);
    }
    Path runtime = Paths.get(args[1]);
    Path control = runtime.resolve("forge-stand-in");
    String mode = read(control.resolve("mode"), "ok").trim();
    PrintStream out = System.out;
    out.println("args: " + String.join(" ", args));
    out.println("cwd: " + Paths.get("").toAbsolutePath());
    String ld = System.getenv("LD_LIBRARY_PATH");
    out.println("LD_LIBRARY_PATH " + (ld == null ? "unset" : "set to " + ld));
    out.println("access_token=stand-in-secret-value");
    switch (mode) {
      case "fail": {
        for (int i = 1; i <= 20; i++) out.print("out line " + i + "\n");
        for (int i = 1; i <= 40; i++) System.err.print("err line " + i + "\r\n");
        System.err.print("token=stand-in-secret-value\r\n");
        out.flush();
        System.err.flush();
        System.exit(1);
        break;
      }
      case "hang": {
        // Whole or not at all: a reader never sees half an id.
        Path partial = control.resolve("pid.partial");
        String pid = Long.toString(ProcessHandle.current().pid());
        Files.write(partial, pid.getBytes(StandardCharsets.UTF_8));
        Files.move(partial, control.resolve("pid"), StandardCopyOption.ATOMIC_MOVE);
        out.println("hanging");
        out.flush();
        Thread.sleep(3_600_000L);
        break;
      }
      case "nofile": {
        out.println("installed nothing");
        break;
      }
      default: {
        String id = read(control.resolve("version-id"), "").trim();
        Path file = runtime.resolve("versions").resolve(id).resolve(id + ".json");
        Files.createDirectories(file.getParent());
        Files.write(file, Files.readAllBytes(control.resolve("version.json")));
        out.println("installed " + id);
      }
    }
  }

  private static String read(Path path, String fallback) {
    try {
      return new String(Files.readAllBytes(path), StandardCharsets.UTF_8);
    } catch (IOException e) {
      return fallback;
    }
  }
}
